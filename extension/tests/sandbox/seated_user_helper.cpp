// Test helper: runs a program in a mount namespace of its own where a given user sits at the
// console (seat0's record, as logind writes it) and has a given home (the user database), so
// the filter host can adopt that user's folder as it would on a desktop.
// Usage: brenvik_seated_user_helper <uid> <home> <program> [args...]
// Exit status: the program's (it is exec'd), or 4 bad usage, 5 could not set up the namespace.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) return 4;
    const std::string uid = argv[1], home = argv[2];
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 5;
    // The user database with the user's home replaced; the copy lives in the fresh tmpfs.
    if (::mount("tmpfs", "/run/systemd/seats", "tmpfs", 0, "mode=0755") != 0) return 5;
    std::ifstream in("/etc/passwd");
    std::ostringstream passwd;
    for (std::string line; std::getline(in, line);) {
        // name:x:uid:gid:gecos:home:shell
        std::size_t fields[6] = {};
        std::size_t at = 0;
        bool whole = true;
        for (auto& f : fields) {
            at = line.find(':', at);
            if (at == std::string::npos) {
                whole = false;
                break;
            }
            f = at++;
        }
        if (whole && line.compare(fields[1] + 1, fields[2] - fields[1] - 1, uid) == 0) {
            line = line.substr(0, fields[4] + 1) + home + line.substr(fields[5]);
        }
        passwd << line << '\n';
    }
    std::ofstream("/run/systemd/seats/passwd") << passwd.str();
    std::ofstream("/run/systemd/seats/seat0") << "ACTIVE=c1\nACTIVE_UID=" << uid << "\n";
    if (::mount("/run/systemd/seats/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 5;
    ::execv(argv[3], argv + 3);
    std::perror(argv[3]);
    return 5;
}
