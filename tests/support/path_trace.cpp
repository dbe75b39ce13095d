/*
 * Runs the tool under strace and uses the log to check that each path it touches is reached only
 * through entries owned by root and not writable by others. ReadCalls turns the log into calls,
 * joins the halves strace split apart, and orders them by where they began. RootPathFaults gathers
 * parent links from fork-like calls, then feeds each call to Replay. Replay tracks each process's
 * working directory and creation mask, plus a model of the entries the run made, moved, removed or
 * changed, and uses lstat for everything else. Each distinct reason is reported once, with the
 * first call that showed it.
 */
#include "tests/support/path_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "tests/support/scratch.h"

namespace qor::test {

// The calls strace is told to trace: those that open, make, move, link, remove, re-mode or re-own
// paths, those that change a process's directory or creation mask, and those that start processes,
// so that a child's starting state can be followed.
const char* const kTracedCalls =
    "open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,"
    "chmod,fchmod,fchmodat,chown,fchown,fchownat,lchown,unlink,unlinkat,rmdir,chdir,fchdir,umask,clone,"
    "clone3,fork,vfork";

namespace {

// One traced call, its halves joined when strace split it.
struct Call {
    size_t order = 0;  // where it began in the log
    long pid = 0;
    std::string name;
    std::vector<std::string> args;  // as strace printed them
    std::string ret;                // what follows " = "
    std::string text;               // the whole call, for the report
};

// ---- reading strace's text ----

std::string Unquote(std::string_view t) {
    // Only a quoted argument is decoded; anything else gives an empty string. Decoding stops at
    // the first unescaped quote, so the "..." strace adds after a cut string is dropped. Example:
    // "\"a\\tb\"" gives a, a tab and b.
    std::string out;
    if (t.empty() || t.front() != '"')
        return out;
    for (size_t i = 1; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] != '\\' || i + 1 >= t.size()) {
            out.push_back(t[i]);
            continue;
        }
        char e = t[++i];
        switch (e) {
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'v':
                out.push_back('\v');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'x':
                out.push_back(static_cast<char>(std::stoi(std::string(t.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
                break;
            default:
                if (e >= '0' && e <= '7') {
                    size_t n = 1;
                    while (n < 3 && i + n < t.size() && t[i + n] >= '0' && t[i + n] <= '7')
                        ++n;
                    out.push_back(static_cast<char>(std::stoi(std::string(t.substr(i, n)), nullptr, 8)));
                    i += n - 1;
                } else {
                    out.push_back(e);
                }
        }
    }
    return out;
}

// The path strace shows after a descriptor ("3</dir>", "AT_FDCWD</dir>"), empty when none.
std::string Decoration(std::string_view t) {
    size_t open = t.find('<');
    if (open == std::string_view::npos || t.back() != '>')
        return "";
    // For "3</dir>", '<' sits at 1 and the size is 7, so the result is the four characters "/dir".
    return std::string(t.substr(open + 1, t.size() - open - 2));
}

// A number as strace prints it: octal with a leading 0, -1 for "-1", the last "|" part of flags.
long Number(std::string_view t) {
    // Example: "S_IFREG|0644" keeps "0644", which is read as octal 420; "mode=0600" keeps "0600".
    // "0x1f" is read as hex, and "-1" or plain digits as decimal.
    if (size_t bar = t.rfind('|'); bar != std::string_view::npos)
        t = t.substr(bar + 1);
    if (size_t eq = t.rfind('='); eq != std::string_view::npos)
        t = t.substr(eq + 1);
    return std::strtol(std::string(t).c_str(), nullptr,
                       t.starts_with("0x") ? 16 : (t.starts_with("0") ? 8 : 10));
}

// Splits "a, b, {c, d}, \"e,f\"" at the commas between arguments; returns the position after ")".
size_t SplitArgs(std::string_view s, size_t from, std::vector<std::string>* args) {
    // Depth counts braces, brackets, angle and round brackets, so commas inside a struct, an
    // array, a descriptor's path or a nested call do not split an argument. A quoted string is
    // copied whole, skipping escaped characters. Example: starting just past "(" in openat(3</a>,
    // "x,y", O_RDONLY) = 4 gives 3</a>, "x,y" and O_RDONLY, and returns the position after ")".
    int depth = 0;
    std::string cur;
    for (size_t i = from; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != '"')
                j += s[j] == '\\' ? 2 : 1;
            cur.append(s.substr(i, j - i + 1));
            i = j;
            continue;
        }
        if (c == '{' || c == '[' || c == '<' || c == '(')
            ++depth;
        if ((c == '}' || c == ']' || c == '>') && depth > 0)
            --depth;
        if (c == ')') {
            if (depth == 0) {
                // An empty list "()" yields no arguments, while an empty argument after a trailing
                // comma is kept.
                if (!cur.empty() || !args->empty())
                    args->push_back(cur);
                return i + 1;
            }
            --depth;
        }
        if (c == ',' && depth == 0) {
            args->push_back(cur);
            cur.clear();
            if (i + 1 < s.size() && s[i + 1] == ' ')
                ++i;
            continue;
        }
        cur.push_back(c);
    }
    // With no closing bracket, the last piece is kept and the end is returned, so the caller finds
    // no " = " after it and drops the call.
    args->push_back(cur);
    return s.size();
}

// Each line starts with the pid that strace -f writes; signal and exit lines are skipped. A line
// ending in " <unfinished ...>" is held per pid. The matching "<... name resumed>" line is joined
// to it and takes the held line's number as its order.
std::vector<Call> ReadCalls(const std::string& log) {
    std::vector<Call> calls;
    std::map<long, std::pair<size_t, std::string>> pending;  // pid -> (order, first half)
    std::istringstream in(log);
    std::string line;
    size_t order = 0;
    while (std::getline(in, line)) {
        ++order;
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        long pid = std::strtol(line.c_str(), nullptr, 10);
        std::string rest = line.substr(sp + 1);
        while (!rest.empty() && rest.front() == ' ')
            rest.erase(0, 1);
        if (rest.starts_with("---") || rest.starts_with("+++"))
            continue;
        size_t start = order;
        if (rest.starts_with("<... ")) {
            auto p = pending.find(pid);
            size_t close = rest.find("resumed>");
            // A resumed half with no held start is dropped.
            if (p == pending.end() || close == std::string::npos)
                continue;
            start = p->second.first;
            rest = p->second.second + rest.substr(close + 8);
            pending.erase(p);
        }
        if (const std::string cut = " <unfinished ...>"; rest.ends_with(cut)) {
            pending[pid] = {order, rest.substr(0, rest.size() - cut.size())};
            continue;
        }
        Call c;
        c.order = start;
        c.pid = pid;
        c.text = rest;
        size_t paren = rest.find('(');
        if (paren == std::string::npos)
            continue;
        c.name = rest.substr(0, paren);
        size_t after = SplitArgs(rest, paren + 1, &c.args);
        size_t eq = rest.find(" = ", after);
        // A call with no " = " after its arguments, such as one whose process ended inside it, has
        // no result and is dropped.
        if (eq == std::string::npos)
            continue;
        c.ret = rest.substr(eq + 3);
        calls.push_back(std::move(c));
    }
    // A joined call is appended only when its second half is read; sorting by the line where it
    // began puts it back before the calls that followed it.
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call& a, const Call& b) { return a.order < b.order; });
    return calls;
}

// ---- paths ----

std::string Normal(const std::string& path) {
    // Purely textual: "." parts vanish and ".." drops the part before it without following links,
    // stopping at the root. Example: "/a/./b/../c" becomes "/a/c", and "" or "/.." becomes "/".
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    // Example: "/a/b" gives "/a"; "/a" and a name with no slash both give "/".
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool Outside(const std::string& path) {
    // Entries under /proc, /sys and /dev, and those three directories themselves, are never
    // judged.
    for (const char* p : {"/proc/", "/sys/", "/dev/"})
        if (path.starts_with(p) || path + "/" == p)
            return true;
    return false;
}

std::string Octal(unsigned mode) {
    std::ostringstream o;
    // Example: a directory whose st_mode is 040755 prints "0755"; setuid, setgid and sticky bits
    // are kept.
    o << "0" << std::oct << (mode & 07777);
    return o.str();
}

// ---- the replay ----

struct Node {
    bool exists = false;
    unsigned mode = 0;  // type and permission bits, as st_mode
    uid_t uid = 0;
    std::string target;  // of a symbolic link
};

struct Proc {
    std::string cwd;  // empty: not known yet
    unsigned mask = 022;
};

// Replays the calls in order against a model of the file system. model_ holds each entry the run
// made, renamed, linked, removed or changed, with an absent node for one that is gone; every other
// path is read from the real file system whenever it is asked for.
class Replay {
  public:
    Replay(unsigned mask, const std::set<std::string>& shared) : firstMask_(mask), shared_(shared) {}

    void Take(const Call& c);
    void NoteChild(long child, long parent) { parentOf_[child] = parent; }
    std::vector<std::string> faults;

  private:
    Proc& Process(long pid);
    std::string Resolve(const Call& c, const std::string& dirArg, const std::string& path);
    Node State(const std::string& path) const;
    std::optional<std::string> Way(const std::string& path, bool followLast, bool checkLast,
                                   int depth = 0) const;
    bool Reachable(const std::string& dir) const;
    void Fault(const Call& c, const std::string& why);
    void Check(const Call& c, const std::string& path, bool followLast, bool checkLast) {
        if (path.empty() || Outside(path))
            return;
        if (auto why = Way(path, followLast, checkLast))
            Fault(c, *why);
    }
    void Made(const Call& c, const std::string& path, unsigned type, unsigned mode);

    unsigned firstMask_;
    // Held by reference: the caller's set must outlive the replay, as it does in RootPathFaults.
    const std::set<std::string>& shared_;
    std::map<long, Proc> procs_;
    std::map<long, long> parentOf_;
    std::map<std::string, Node> model_;
    // Reasons already reported, so each reason is given once, for the first call that showed it.
    std::set<std::string> said_;
};

// A process met for the first time starts as a copy of its parent, found recursively through
// parentOf_. Otherwise it starts with no directory known and the first mask.
Proc& Replay::Process(long pid) {
    auto it = procs_.find(pid);
    if (it != procs_.end())
        return it->second;
    Proc p;
    p.mask = firstMask_;
    if (auto parent = parentOf_.find(pid); parent != parentOf_.end())
        p = Process(parent->second);
    return procs_[pid] = p;
}

// An absolute name is only normalized. A relative one starts at the path shown beside the
// directory argument, or at the process's working directory when there is none. Example:
// openat(AT_FDCWD</root>, "x/../y") gives "/root/y", and an empty quoted name gives the directory
// itself.
std::string Replay::Resolve(const Call& c, const std::string& dirArg, const std::string& quoted) {
    std::string path = Unquote(quoted);
    // An argument that is not a quoted string, such as a null or an address, gives no path.
    if (path.empty() && !quoted.starts_with("\""))
        return "";
    if (!path.empty() && path.front() == '/')
        return Normal(path);
    std::string base = dirArg.empty() ? Process(c.pid).cwd : Decoration(dirArg);
    if (base.empty())
        return "";  // a relative name whose start the trace did not show: nothing to judge
    return Normal(path.empty() ? base : base + "/" + path);
}

// The model wins. Otherwise lstat is used, so a final symbolic link is described rather than
// followed, and its target is read for Way to follow.
Node Replay::State(const std::string& path) const {
    if (auto it = model_.find(path); it != model_.end())
        return it->second;
    Node n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return n;
    n.exists = true;
    n.mode = st.st_mode;
    n.uid = st.st_uid;
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t len = ::readlink(path.c_str(), buf, sizeof buf);
        // A failed readlink leaves the target empty.
        n.target.assign(buf, len > 0 ? static_cast<size_t>(len) : 0);
    }
    return n;
}

// Why the way to path (and, with checkLast, the path itself) is not root's alone; nothing when it is.
std::optional<std::string> Replay::Way(const std::string& path, bool followLast, bool checkLast,
                                       int depth) const {
    // More than 16 link hops is reported as a fault rather than followed further.
    if (depth > 16)
        return path + ": too many links on the way";
    std::vector<std::string> parts;
    {
        std::stringstream ss(path);
        std::string part;
        while (std::getline(ss, part, '/'))
            if (!part.empty())
                parts.push_back(part);
    }
    // Walks each prefix from the root down to the path itself. Every existing entry must be owned
    // by uid 0. A directory with group or other write bits fails unless it has the sticky bit, and
    // such a regular file fails unless it is in shared_, in both cases only while the directories
    // above let others search.
    std::string at = "/";
    bool reachable = true;  // every directory before `at` lets others through
    for (size_t i = 0; i <= parts.size(); ++i) {
        if (i > 0)
            at = (at == "/" ? "" : at) + "/" + parts[i - 1];
        const bool last = i == parts.size();
        const Node n = State(at);
        // A missing entry ends the walk with no fault: the call either fails or makes that entry.
        if (!n.exists)
            return std::nullopt;  // made by this very call, or gone: the call fails or makes it
        if (Outside(at))
            return std::nullopt;
        // With checkLast false only the way is judged, as for an entry about to be removed or one
        // whose change the caller judges itself.
        if (last && !checkLast)
            return std::nullopt;
        if (n.uid != 0)
            return at + " is owned by uid " + std::to_string(n.uid);
        // A symbolic link restarts the walk at its target, with the parts still to come appended;
        // a relative target starts at the link's directory. Example: for /a/l/c with /a/l pointing
        // to "b", the walk is redone on /a/b/c.
        if (S_ISLNK(n.mode)) {
            if (last && !followLast)
                return std::nullopt;
            std::string rest;
            for (size_t j = i; j < parts.size(); ++j)
                rest += "/" + parts[j];
            const std::string to = n.target.starts_with("/") ? n.target : Parent(at) + "/" + n.target;
            return Way(Normal(to + rest), followLast, checkLast, depth + 1);
        }
        // reachable still describes only the directories above at, so an entry's write bits count
        // only when others could get to it.
        const bool othersWrite = reachable && (n.mode & 022) != 0;
        if (S_ISDIR(n.mode) && othersWrite && !(n.mode & S_ISVTX))
            return at + " (a directory, mode " + Octal(n.mode) + ") is writable by others";
        if (S_ISREG(n.mode) && othersWrite && !shared_.contains(at))
            return at + " (mode " + Octal(n.mode) + ") is writable by others";
        // Once a directory without the others' search bit has been passed, nothing below it counts
        // as reachable.
        reachable = reachable && (!S_ISDIR(n.mode) || (n.mode & S_IXOTH));
    }
    return std::nullopt;
}

// Returns false as soon as an existing directory from dir up to the root lacks the others' search
// bit; missing entries are passed over.
bool Replay::Reachable(const std::string& dir) const {
    for (std::string at = Normal(dir);; at = Parent(at)) {
        const Node n = State(at);
        if (n.exists && S_ISDIR(n.mode) && !(n.mode & S_IXOTH))
            return false;
        if (at == "/")
            return true;
    }
}

void Replay::Fault(const Call& c, const std::string& why) {
    if (said_.insert(why).second)
        faults.push_back(std::to_string(c.pid) + " " + c.text + "\n    -> " + why);
}

// A file or directory made by the call: root's, with the mode asked for less the creation mask.
void Replay::Made(const Call& c, const std::string& path, unsigned type, unsigned mode) {
    if (path.empty())
        return;
    // Example: mode 0666 with mask 022 gives 0644, which is no fault. With mask 0 it gives 0666, a
    // fault unless the path is shared or others cannot reach its parent.
    const unsigned effective = mode & ~Process(c.pid).mask & 07777;
    const bool sharedArea =
        type == S_IFDIR && (effective & S_ISVTX);  // like /tmp: entries stay their owners'
    if ((effective & 022) && !sharedArea && !shared_.contains(path) && Reachable(Parent(path)))
        Fault(c, path + " is made with mode " + Octal(effective) +
                     ": others could write it from the moment it is there");
    Node n;
    n.exists = true;
    n.mode = type | effective;
    n.uid = 0;
    // Later calls on this path see this node instead of the real file system.
    model_[path] = n;
}

void Replay::Take(const Call& c) {
    // "-1" is an error result; "?" is what strace prints when the process ends before the call
    // returns.
    const bool failed = c.ret.starts_with("-1") || c.ret.starts_with("?");
    const auto& a = c.args;
    const std::string& name = c.name;
    Proc& proc = Process(c.pid);
    // Where relative names start, whenever strace shows it.
    for (const auto& arg : a)
        if (arg.starts_with("AT_FDCWD<"))
            proc.cwd = Decoration(arg);
    // The working directory is learnt even from a failed call, but otherwise a failed call changes
    // nothing in the model and is not judged.
    if (failed)
        return;
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };

    if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") {
        // The return value is the child's pid. The child copies this process's directory and mask
        // as they are now, unless it was already met.
        long child = std::strtol(c.ret.c_str(), nullptr, 10);
        if (child > 0 && !procs_.contains(child))
            procs_[child] = proc;
        return;
    }
    if (name == "umask") {
        // Example: umask(022) sets the mask to octal 022, which is 18.
        proc.mask = static_cast<unsigned>(Number(arg(0)));
        return;
    }
    if (name == "chdir") {
        std::string to = Resolve(c, "", arg(0));
        if (!to.empty())
            proc.cwd = to;
        return;
    }
    if (name == "fchdir") {
        // The new directory is the path shown beside the descriptor, as in "3</dir>".
        proc.cwd = Decoration(arg(0));
        return;
    }
    if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
        // The at-forms put a directory descriptor first, which shifts path, flags and mode one
        // place right; creat always creates.
        const bool at = name != "open" && name != "creat";
        const std::string path = at ? Resolve(c, arg(0), arg(1)) : Resolve(c, "", arg(0));
        const std::string flags = name == "creat" ? "O_CREAT" : (at ? arg(2) : arg(1));
        const bool create = flags.find("O_CREAT") != std::string::npos;
        const bool follow = flags.find("O_NOFOLLOW") == std::string::npos;
        // Read before the check, so only a file that did not exist beforehand counts as made.
        const Node before = State(path);
        // The whole path is judged, and a final link is followed unless O_NOFOLLOW was given.
        Check(c, path, follow, true);
        if (create && !before.exists && !Outside(path) && !path.empty()) {
            std::string mode = name == "creat" ? arg(1) : (at ? arg(3) : arg(2));
            if (name == "openat2") {
                // openat2 shows its mode inside the struct; for example, "{flags=O_WRONLY|O_CREAT,
                // mode=0600}" gives "0600". Without "mode=" the mode counts as 0.
                size_t m = arg(2).find("mode=");
                mode = m == std::string::npos ? "0"
                                              : arg(2).substr(m + 5, arg(2).find_first_of(",}", m) - m - 5);
            }
            Made(c, path, S_IFREG, static_cast<unsigned>(Number(mode)));
        }
        return;
    }
    if (name == "mkdir" || name == "mkdirat") {
        const std::string path = name == "mkdir" ? Resolve(c, "", arg(0)) : Resolve(c, arg(0), arg(1));
        // The new directory does not exist yet, so only its parent and the way to it are judged.
        Check(c, Parent(path), true, true);
        Made(c, path, S_IFDIR, static_cast<unsigned>(Number(name == "mkdir" ? arg(1) : arg(2))));
        return;
    }
    if (name == "rename" || name == "renameat" || name == "renameat2" || name == "link" || name == "linkat") {
        // renameat, linkat and renameat2 take a directory descriptor before each of the two names.
        const bool at = name.ends_with("at") || name == "renameat2";
        const std::string from = at ? Resolve(c, arg(0), arg(1)) : Resolve(c, "", arg(0));
        const std::string to = at ? Resolve(c, arg(2), arg(3)) : Resolve(c, "", arg(1));
        Check(c, from, false, true);
        Check(c, to, false, true);
        if (from.empty() || to.empty())
            return;
        // The new name takes the old entry's node. A rename also marks the old name absent, while
        // a link keeps it.
        model_[to] = State(from);
        if (name.starts_with("rename"))
            model_[from] = Node{};
        return;
    }
    if (name == "symlink" || name == "symlinkat") {
        // The link's own name is the second argument, or the third for symlinkat after its
        // directory descriptor; the first argument is the target, stored as written.
        const std::string link = name == "symlink" ? Resolve(c, "", arg(1)) : Resolve(c, arg(1), arg(2));
        Check(c, Parent(link), true, true);
        if (!link.empty())
            model_[link] = Node{true, S_IFLNK | 0777, 0, Unquote(arg(0))};
        return;
    }
    if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
        const std::string path = name == "unlinkat" ? Resolve(c, arg(0), arg(1)) : Resolve(c, "", arg(0));
        // Only the way to the entry is judged, since the entry itself goes away.
        Check(c, path, false, false);
        // Marked absent, so later calls see the name as gone rather than asking the real file
        // system.
        if (!path.empty())
            model_[path] = Node{};
        return;
    }
    if (name == "chmod" || name == "fchmod" || name == "fchmodat" || name == "chown" || name == "fchown" ||
        name == "fchownat" || name == "lchown") {
        // fchmod and fchown name their file only through the path shown beside the descriptor.
        const bool fd = name == "fchmod" || name == "fchown";
        const bool at = name.ends_with("at");
        const std::string path =
            fd ? Normal(Decoration(arg(0))) : (at ? Resolve(c, arg(0), arg(1)) : Resolve(c, "", arg(0)));
        // first is where the mode or owner sits: 1 for chmod, fchmod, chown, fchown and lchown,
        // and 2 for the at-forms, after their directory descriptor.
        const size_t first = fd || !at ? 1 : 2;
        // The flags come after the mode, or after the owner and group, so fchmodat's are at 3 and
        // fchownat's at 4. For the other forms that slot is empty, so a final link is followed,
        // except by lchown.
        const bool follow = name != "lchown" &&
                            arg(first + (name.starts_with("fchown") ? 2 : 1)).find("AT_SYMLINK_NOFOLLOW") ==
                                std::string::npos;
        if (path.empty() || Outside(path))
            return;
        // Only the way is judged here; the change itself is judged below.
        Check(c, path, follow, false);
        Node n = State(path);
        if (!n.exists)
            return;
        if (name.find("chmod") != std::string::npos) {
            const unsigned mode = static_cast<unsigned>(Number(arg(first))) & 07777;
            // The new permission bits replace the old ones, and the file type is kept.
            n.mode = (n.mode & S_IFMT) | mode;
            const bool sharedArea = S_ISDIR(n.mode) && (mode & S_ISVTX);
            if ((mode & 022) && !sharedArea && !shared_.contains(path) && Reachable(Parent(path)))
                Fault(c, path + " is made writable by others (mode " + Octal(mode) + ")");
        } else {
            const long uid = Number(arg(first));
            // A uid of -1, or the same value read as an unsigned uid_t, leaves the owner as it
            // was.
            if (uid >= 0 && uid != static_cast<long>(static_cast<uid_t>(-1))) {
                n.uid = static_cast<uid_t>(uid);
                if (uid != 0 && Reachable(Parent(path)))
                    Fault(c, path + " is given to uid " + std::to_string(uid));
            }
        }
        model_[path] = n;
        return;
    }
}

}  // namespace

// Runs in two passes. The first learns each child's parent from every fork-like call in the log,
// so the replay can give any process its parent's state. The second replays the calls in the order
// they began.
std::vector<std::string> RootPathFaults(const std::string& log, unsigned mask,
                                        const std::set<std::string>& shared) {
    const std::vector<Call> calls = ReadCalls(log);
    Replay replay(mask, shared);
    for (const Call& c : calls) {
        if (c.name == "clone" || c.name == "clone3" || c.name == "fork" || c.name == "vfork") {
            long child = std::strtol(c.ret.c_str(), nullptr, 10);
            if (child > 0)
                replay.NoteChild(child, c.pid);
        }
    }
    for (const Call& c : calls)
        replay.Take(c);
    return replay.faults;
}

TracedRun RunTraced(RunOptions options, const std::set<std::string>& shared) {
    const std::string log = ScratchDir() + "/root-paths.strace";
    ::unlink(log.c_str());
    // -f follows children and writes each line's pid, -y prints the path beside each descriptor,
    // -qq drops attach and exit notices, -s 65535 keeps long strings whole, and signal=none leaves
    // out signal lines.
    std::vector<std::string> args = {"-f",          "-y",    "-qq",
                                     "-s",          "65535", "-e",
                                     "signal=none", "-e",    std::string("trace=") + kTracedCalls,
                                     "-o",          log,     "--",
                                     ToolPath()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = std::move(args);
    options.program = "/usr/bin/strace";
    // The leak check of a sanitized tool stops the process's threads by tracing them, which a
    // traced process cannot; every other run of the tool checks for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Any ASAN_OPTIONS already set are kept, with detect_leaks=0 appended after a colon.
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                          "detect_leaks=0");
    TracedRun run;
    run.result = RunTool(options);
    run.log = ReadFile(log);
    // The replay starts from the creation mask the run was given.
    run.faults = RootPathFaults(run.log, options.mask, shared);
    return run;
}

}  // namespace qor::test
