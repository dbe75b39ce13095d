// What a run of the tool leaves behind when it ends before its own clean-up (killed, or out at once
// on a second signal): the temporary copies of the files it replaces whole (the catalogue, its
// mark), the update's unpacking directory, the catalogue archive and an install's work directory.
// Each can be as large as the catalogue, the archive or a package, so a few of them leave no room
// for the next update or install. Only the holder of the operation lock writes them: whoever takes
// the lock finds only an earlier run's there, and clears them before its own work needs the room.
#pragma once

namespace qor::leftovers {

// Removes those of the tool's own temporary names that are this user's own (root's, for the
// commands that take the lock): a plain file where the tool makes a file, a real directory where
// it makes a directory, never through a link. Anything else under such a name is not the tool's
// and stays, as does a work directory that a program the earlier run started still works in.
// Each removal is noted in the info log; a failure is passed over, as the command's own work will
// meet it.
void Clear();

}  // namespace qor::leftovers
