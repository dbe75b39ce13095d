// The mark that the catalogue in place was checked whole when the tool wrote it (update's new
// catalogue, the install's rewrite): the file's device, inode, size and change times, kept in
// /var/lib/qor-pkg/appcenter.checked. A reader that finds the mark matching the file it opened may
// skip the check; any change to the file (by hand, by another program) changes its change time, and
// the reader checks it whole again. The mark is trusted only when it is root's own and no one else
// may change it. Marking is never a command's failure: without a mark the next reader checks.
#pragma once

namespace qor::catalogue {

// What the mark says of the file in place.
enum class Mark {
    kNone,     // nothing: the file must be checked whole
    kChecked,  // checked whole when written
    kCompact,  // checked whole, and in the writer's compact form throughout (as the install writes it)
};

// Marks the file open at fd, which the caller checked whole and has put in place.
void Stamp(int fd, Mark mark);

// Drops the mark, before the catalogue is replaced by one not checked yet.
void Unstamp();

// What the mark says of the file open at fd.
Mark StampOf(int fd);

}  // namespace qor::catalogue
