// The mark that the catalogue in place was checked whole when the tool wrote it (update's new
// catalogue, the install's rewrite): the file's device, inode, size and change times, kept in
// /var/lib/qor-pkg/appcenter.checked. A reader that finds the mark matching the file it opened may
// skip the check; any change to the file (by hand, by another program) changes its change time, and
// the reader checks it whole again. The mark is trusted only when it is root's own and no one else
// may change it. Marking is never a command's failure: without a mark the next reader checks.
#pragma once

namespace qor::catalogue {

// Marks the file open at fd, which the caller checked whole and has put in place, as checked.
void Stamp(int fd);

// Drops the mark, before the catalogue is replaced by one not checked yet.
void Unstamp();

// Whether the mark says that the file open at fd is the one checked.
bool Stamped(int fd);

}  // namespace qor::catalogue
