// SPDX-License-Identifier: MIT
// Private Dovecot and Postfix instances for tests. Each lives in a temporary directory of its own
// with a configuration written here, listens on a free loopback port and never touches /etc.
#include "realsrv.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "testclock.h"

// Starts throwaway Dovecot (POP3) and Postfix (SMTP) servers and lets a test put mail in, read
// back what was stored, and inspect the logs. Both starts follow the same path: check the options,
// build a temporary directory, then try a few times to pick ports, write the configuration, run
// the control command and wait for the greeting on the plain port. The daemons are not children of
// the test, so stopping them goes through the pid file inside that directory. An empty dir means
// there is nothing to stop, log or remove. Messages are plain Maildir files, so the tests read
// them from disk without asking the server.
extern char** environ;

namespace {

constexpr uid_t mailuid = 65534;     // nobody: both servers refuse to store mail as root
constexpr gid_t mailgid = 65534;     // nogroup
constexpr int startlimitms = 30000;  // a server's start, greeting included, on a slow machine
constexpr int stoplimitms = 15000;   // its orderly stop
constexpr int cmdlimitms = 60000;    // one control command (postfix start runs its checks)
constexpr int retryms = 25;          // between attempts to reach a server that is starting
constexpr int portattempts = 3;      // a free port can be taken by another before we bind it
constexpr const char* dovecotbin = "/usr/sbin/dovecot";
constexpr const char* pop3bin = "/usr/lib/dovecot/pop3";
constexpr const char* postfixbin = "/usr/sbin/postfix";
constexpr const char* smtpdbin = "/usr/lib/postfix/sbin/smtpd";
constexpr const char* dovecotuser = "dovecot";  // Dovecot's auth process, which reads the passwords
constexpr const char* postfixuser = "postfix";  // Postfix's smtpd, which asks Dovecot's auth socket
constexpr int saltbytes = 8;                    // of a stored password hash

bool canexec(const char* p) { return access(p, X_OK) == 0; }

// A file that cannot be opened gives the same empty string as an empty one. The stop functions
// build on this: without a pid file, atoi makes 0 of the text, and they signal nobody.
std::string readfile(const std::string& p) {
    std::string out;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

bool writefile(const std::string& p, std::string_view bytes, mode_t mode) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && !bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        // An interrupted write is repeated with the same bytes; a short write drops what was taken
        // and goes on with the rest. A result of 0 counts as failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) bytes.remove_prefix(static_cast<size_t>(n));
    }
    // The mode given to open is cut down by the umask and ignored for a file that already exists,
    // so it is set again here to be exact.
    fchmod(fd, mode);
    return close(fd) == 0 && ok;
}

// A configuration file dated a minute back. Postfix reads main.cf again and again, 300 ms apart,
// for as long as its modification time is within the last second or so (it might still be being
// written): a freshly written file would cost every postfix command about two seconds.
bool agedfile(const std::string& p, std::string_view bytes) {
    if (!writefile(p, bytes, 0644)) return false;
    timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 60;
    t[1] = t[0];
    return utimensat(AT_FDCWD, p.c_str(), t, 0) == 0;
}

// A directory owned by the mail user, as both servers want their mailboxes.
bool maildirs(const std::string& base) {
    // The empty suffix comes first because it makes the Maildir itself, which the three others
    // need as their parent. The parent of base must already exist. A directory that is already
    // there is accepted, but still handed to the mail user.
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
        std::string p = base + sub;
        if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (chown(p.c_str(), mailuid, mailgid) != 0) return false;
    }
    return true;
}

struct ids {
    uid_t uid = 0;
    gid_t gid = 0;
};

bool userids(const char* name, ids& out) {
    struct passwd* pw = getpwnam(name);
    // getpwnam returns a pointer to storage that a later call may overwrite, so the two numbers
    // are copied out at once. An unknown name leaves out as it was.
    if (pw) out = {pw->pw_uid, pw->pw_gid};
    return pw != nullptr;
}

std::string maketemp(const char* tag) {
    // mkdtemp replaces the six X in place, so t holds the real name afterwards, such as
    // /tmp/qmpop.XXXXXX with its end filled in. On failure the result is empty, which the callers
    // test before they use any path below it.
    std::string t = std::string("/tmp/qm") + tag + ".XXXXXX";
    if (!mkdtemp(t.data())) return "";
    chmod(t.c_str(), 0755);  // the servers' own users must reach what lies inside
    return t;
}

int rmentry(const char* p, const struct stat*, int, struct FTW*) {
    remove(p);
    // Returning 0 keeps the walk going even when one entry could not be removed; any other value
    // would end it and leave the rest behind.
    return 0;
}

void removetree(std::string& p) {
    // FTW_DEPTH visits the contents before their directory, which remove needs since it only takes
    // empty ones. FTW_PHYS removes symbolic links themselves instead of following them out of the
    // tree, and FTW_MOUNT stays on one file system. Clearing p afterwards makes a second call do
    // nothing.
    if (!p.empty()) nftw(p.c_str(), rmentry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    p.clear();
}

// n distinct loopback ports that nothing listens on at this moment (all bound at once, then freed).
std::vector<int> freeports(int n) {
    std::vector<int> fds, ports;
    // sin_port stays 0, so the kernel picks a port at bind and getsockname tells which. The
    // sockets stay open until the loop is over; closing each one at once could yield the same port
    // twice. A step that fails puts 0 in the list, so the result has n entries in any case.
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0) fds.push_back(fd);
        ports.push_back(port);
    }
    for (int fd : fds) close(fd);
    return ports;
}

// Waits until the process ends (it need not be our child); false after ms.
bool waitgone(pid_t pid, int ms) {
    auto end = after(ms);
    // A pidfd becomes readable when its process ends, and waitpid would not do here because it
    // works on our own children only. If the process has already been reaped, the open fails with
    // ESRCH, which also means gone.
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pfd < 0) return errno == ESRCH;
    pollfd pf{pfd, POLLIN, 0};
    int left;
    while ((left = msleft(end)) > 0 && poll(&pf, 1, left) == 0) {}
    // The loop above ends on a timeout as well as on an event, so a last look without waiting
    // decides the answer. With ms 0 this is the only look.
    bool gone = poll(&pf, 1, 0) > 0;
    close(pfd);
    return gone;
}

// Runs a command with its output in logpath; its exit code, or -1 when it could not run or did
// not end within ms (then it is killed by its pid).
int runcmd(const std::vector<std::string>& argv, const std::string& logpath, int ms) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logpath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error becomes a copy of descriptor 1, so this has to follow the action that opens
    // the log there. O_APPEND lets the output of several attempts, and of a later stop command,
    // gather in one log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    // waitgone sees the end but does not reap the child, so the pid still belongs to it and the
    // kill cannot hit another process. The waitpid below then collects it in both cases, and no
    // zombie stays behind.
    bool ended = waitgone(pid, ms);
    if (!ended) kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (!ended || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// Connects to the port until the server answers with a line starting with want; false after ms.
bool waitgreeting(int port, std::string_view want, int ms) {
    auto end = after(ms);
    while (msleft(end) > 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::string got;
            pollfd pf{fd, POLLIN, 0};
            char buf[512];
            // The greeting may arrive in pieces, "22" and then "0 ready\r\n" for instance, so the
            // bytes are gathered up to the first line end before the start is compared. A server
            // that closes early or greets with something else gets a new connection after retryms.
            while (got.find('\n') == std::string::npos && poll(&pf, 1, msleft(end)) > 0) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            close(fd);
            if (got.compare(0, want.size(), want) == 0) return true;
        } else {
            close(fd);
        }
        poll(nullptr, 0, std::min(retryms, msleft(end)));
    }
    return false;
}

// Regular files of a Maildir's new/ and cur/, sorted by base name or by modification time.
struct mailfile {
    std::string path;
    std::string name;
    timespec mtime;
};

// A missing directory counts as empty, and names with a leading dot are skipped. The order is that
// of readdir, so callers that care must sort. A file that vanishes between readdir and stat, as
// when a server moves it from new/ to cur/ or deletes it, is left out.
std::vector<mailfile> mailfiles(const std::string& md) {
    std::vector<mailfile> out;
    for (const char* sub : {"/new", "/cur"}) {
        std::string d = md + sub;
        DIR* dp = opendir(d.c_str());
        if (!dp) continue;
        while (dirent* e = readdir(dp)) {
            if (e->d_name[0] == '.') continue;
            mailfile f{d + "/" + e->d_name, e->d_name, {}};
            struct stat st {};
            if (stat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                f.mtime = st.st_mtim;
                out.push_back(f);
            }
        }
        closedir(dp);
    }
    return out;
}

// Nanoseconds count only within the same second: 5 s 900 ns is earlier than 6 s 100 ns.
bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

}  // namespace

// ---- Dovecot ----

bool popserver::available() { return geteuid() == 0 && canexec(dovecotbin) && canexec(pop3bin); }

// A password as Dovecot's SSHA256 scheme keeps it: base64 of SHA-256(password salt), then the salt.
static std::string ssha256(std::string_view pass) {
    constexpr int digestlen = 32;
    // The digest takes the first 32 bytes and the salt the 8 after it, so raw is already in the
    // stored order. What gets hashed is the other way round: the password first, then the salt. A
    // failure returns an empty string, which start turns into an error.
    unsigned char raw[digestlen + saltbytes];
    if (RAND_bytes(raw + digestlen, saltbytes) != 1) return "";
    std::string in(pass);
    in.append(reinterpret_cast<const char*>(raw + digestlen), saltbytes);
    unsigned int n = 0;
    if (EVP_Digest(in.data(), in.size(), raw, &n, EVP_sha256(), nullptr) != 1 || n != digestlen) return "";
    // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL. For the 40
    // bytes here that is 4 * (42 / 3) + 1 = 57.
    unsigned char b64[4 * ((sizeof raw + 2) / 3) + 1];
    EVP_EncodeBlock(b64, raw, sizeof raw);
    return "{SSHA256}" + std::string(reinterpret_cast<const char*>(b64));
}

constexpr const char* authname = "auth-postfix";  // the auth socket for Postfix, in base_dir

static std::string dovecotconf(const std::string& dir, int port, int tlsport, const popopts& o,
                               const std::string& authsocket) {
    const bool tls = tlsport > 0;
    std::string c;
    c += "base_dir = " + dir + "/run\n";
    c += "state_dir = " + dir + "/state\n";
    c += "instance_name = qmtest" + std::to_string(port) + "\n";
    c += "log_path = " + dir + "/dovecot.log\n";
    c += "info_log_path = " + dir + "/dovecot.log\n";
    c += "protocols = pop3\n";
    c += "listen = 127.0.0.1\n";
    // The "<" before each path makes Dovecot take the value from that file; without it the path
    // itself would be read as the certificate or key.
    if (tls) c += "ssl = yes\nssl_cert = <" + o.cert + "\nssl_key = <" + o.key + "\n";
    else c += "ssl = no\n";
    c += "disable_plaintext_auth = no\n";
    c += "auth_mechanisms = plain login\n";
    c += "auth_failure_delay = 0\n";  // a refused password answers at once: tests stay quick
    c += "mail_location = maildir:" + dir + "/mail/Maildir\n";
    c += "pop3_uidl_format = %08Xu%08Xv\n";
    c += "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
         std::to_string(port) + "\n  }\n  inet_listener pop3s {\n";
    if (tls) c += "    address = 127.0.0.1\n    port = " + std::to_string(tlsport) + "\n    ssl = yes\n";
    else c += "    port = 0\n";
    c += "  }\n}\n";
    // No penalty after a refused login: the auth process cannot reach anvil's penalty socket.
    c += "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
    if (!authsocket.empty())
        c += std::string("service auth {\n  unix_listener ") + authname +
             " {\n    mode = 0600\n    user = " + postfixuser + "\n  }\n}\n";
    c += "passdb {\n  driver = passwd-file\n  args = username_format=%u " + dir + "/passwd\n}\n";
    // Every login gets the same uid, gid and home, and mail_location names one fixed Maildir, so
    // the users in opts.more share the mailbox of the first one.
    c += "userdb {\n  driver = static\n  args = uid=" + std::to_string(mailuid) +
         " gid=" + std::to_string(mailgid) + " home=" + dir + "/mail\n}\n";
    return c;
}

// The options, logins and system users are checked before anything is created, so those refusals
// leave no directory behind. After a later failure the directory stays until the destructor runs,
// and error carries the ends of the logs found in it.
bool popserver::start(std::string_view user, std::string_view pass, const popopts& opts) {
    error.clear();
    if (!available()) {
        error = "dovecot is not installed or we are not root";
        return false;
    }
    if (opts.cert.empty() != opts.key.empty()) {
        error = "TLS needs a certificate and its key";
        return false;
    }
    // The passwords are kept hashed, in a file that only Dovecot's auth process reads.
    std::vector<account> logins{{std::string(user), std::string(pass)}};
    logins.insert(logins.end(), opts.more.begin(), opts.more.end());
    std::string passwd;
    for (const account& a : logins) {
        std::string hash = ssha256(a.pass);
        // The password file has one login per line with fields split by colons, so a name holding
        // ":" or a line end would change its meaning. An empty hash, meaning that ssha256 failed,
        // is refused here too.
        if (a.user.empty() || a.user.find_first_of(":\n") != std::string::npos || hash.empty()) {
            error = "a login cannot be \"" + a.user + "\"";
            return false;
        }
        passwd += a.user + ":" + hash + "\n";
    }
    ids dv, pf;
    // The uid of dovecot is needed to hand over the password file. For postfix only the existence
    // of the user matters, since the configuration names it as owner of the auth socket.
    if (!userids(dovecotuser, dv) || (opts.authsocket && !userids(postfixuser, pf))) {
        error = "no user dovecot, or no user postfix for the auth socket";
        return false;
    }
    dir = maketemp("pop");
    maildir = dir + "/mail/Maildir";
    authsocket = opts.authsocket ? dir + "/run/" + authname : "";
    // The test for an empty dir must stay first: the chain stops there, before paths such as
    // "/run" would be made at the root of the file system. The later steps rely on the order as
    // well, as maildirs needs dir/mail to exist.
    if (dir.empty() || mkdir((dir + "/run").c_str(), 0755) != 0 ||
        mkdir((dir + "/state").c_str(), 0755) != 0 || mkdir((dir + "/mail").c_str(), 0700) != 0 ||
        chown((dir + "/mail").c_str(), mailuid, mailgid) != 0 || !maildirs(maildir) ||
        !writefile(dir + "/passwd", passwd, 0600) || chown((dir + "/passwd").c_str(), dv.uid, dv.gid) != 0) {
        error = "cannot prepare " + dir;
        return false;
    }
    const bool tls = !opts.cert.empty();
    for (int attempt = 0; attempt < portattempts; ++attempt) {
        // Each attempt takes new ports and writes the configuration anew, because the old ports
        // may be the reason for the failure. An exit code of 0 from the command is not enough; the
        // greeting shows that logins are being served. stop clears away a half-started server
        // before the next try.
        std::vector<int> ports = freeports(2);
        port = ports[0];
        tlsport = tls ? ports[1] : 0;
        std::string conf = dir + "/dovecot.conf";
        writefile(conf, dovecotconf(dir, port, tlsport, opts, authsocket), 0644);
        int rc = runcmd({dovecotbin, "-c", conf}, dir + "/control.log", cmdlimitms);
        if (rc == 0 && waitgreeting(port, "+OK", startlimitms)) return true;
        stop();
    }
    error = "dovecot did not start:\n" + tail(readfile(dir + "/control.log"), 2000) + tail(log(), 2000);
    return false;
}

void popserver::add(std::string_view msg) {
    // Maildir names: the time first, so that the server sorts new mail in the order it came.
    char name[96];
    // Names sort in the order of the calls: two messages added within one second share the time,
    // and then M000000 comes before M000001. The counter and the time are padded with zeros so
    // that comparing text agrees with comparing numbers.
    std::snprintf(name, sizeof name, "%010lld.M%06dP%d.qmtest", static_cast<long long>(std::time(nullptr)),
                  added++, static_cast<int>(getpid()));
    std::string tmp = maildir + "/tmp/" + name;
    std::string fin = maildir + "/new/" + name;
    // The message is written and given to the mail user under tmp/, then renamed into new/. A
    // rename is atomic, so the server sees either no file or a complete one that it may read.
    if (writefile(tmp, msg, 0600) && chown(tmp.c_str(), mailuid, mailgid) == 0)
        rename(tmp.c_str(), fin.c_str());
}

int popserver::remaining() { return static_cast<int>(mailfiles(maildir).size()); }

// Sorting by name gives back the order of the add calls, also across new/ and cur/: flags that a
// server appends to a name come after the time and counter that decide the order.
std::vector<std::string> popserver::left() {
    auto files = mailfiles(maildir);
    std::sort(files.begin(), files.end(),
              [](const mailfile& a, const mailfile& b) { return a.name < b.name; });
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(readfile(f.path));
    return out;
}

std::string popserver::log() { return dir.empty() ? "" : readfile(dir + "/dovecot.log"); }

std::vector<std::string> popserver::loginlines() {
    std::vector<std::string> out;
    std::string all = log();
    for (size_t at = 0; at < all.size();) {
        size_t nl = all.find('\n', at);
        std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.find("-login: Info: Login: ") != std::string::npos) out.push_back(line);
        // Without a final line end the rest of the log is taken as the last line, and at moves to
        // the end so that the loop stops.
        at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
}

// The master put itself in the background, so its pid is known only from the file below base_dir.
// It gets SIGTERM and up to stoplimitms, then SIGKILL.
void popserver::stop() {
    if (dir.empty()) return;
    std::string pidtext = readfile(dir + "/run/master.pid");
    pid_t pid = static_cast<pid_t>(std::atoi(pidtext.c_str()));
    // The test for pid > 1 matters: kill with 0 would signal our own process group, with -1 nearly
    // every process, and 1 is init.
    if (pid > 1 && kill(pid, SIGTERM) == 0 && !waitgone(pid, stoplimitms)) kill(pid, SIGKILL);
    // With the file gone, a second stop, such as the one from the destructor, cannot signal a
    // process that has since been given the same pid.
    unlink((dir + "/run/master.pid").c_str());
}

popserver::~popserver() {
    // stop reads the pid file inside the directory, so it has to run before the tree is removed.
    stop();
    removetree(dir);
}

// ---- Postfix ----

bool smtpserver::available() { return geteuid() == 0 && canexec(postfixbin) && canexec(smtpdbin); }

static std::string postfixmain(const std::string& dir, const smtpopts& o) {
    std::string c;
    c += "compatibility_level = 3.6\n";
    c += "queue_directory = " + dir + "/queue\n";
    c += "data_directory = " + dir + "/data\n";
    c += "mail_owner = postfix\n";
    c += "setgid_group = postdrop\n";
    c += "syslog_name = postfix-qmtest\n";
    c += "maillog_file = " + dir + "/maillog\n";
    c += "maillog_file_prefixes = " + dir + "\n";
    c += "myhostname = qmtest.localdomain\n";
    c += "mydomain = localdomain\n";
    c += "myorigin = $myhostname\n";
    // No domain is local; virtual_mailbox_domains below matches every domain instead. Each
    // recipient maps to "sink/", whose trailing slash asks for Maildir delivery, so mail to any
    // address ends up in dir/mail/sink, the path that start stores in maildir.
    c += "mydestination =\n";
    c += "inet_interfaces = 127.0.0.1\n";
    c += "inet_protocols = ipv4\n";
    c += "mynetworks = 127.0.0.0/8\n";
    c += "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination\n";
    if (!o.cert.empty()) {
        // Certificates for the TLS listeners, which ask for TLS themselves (master.cf).
        c += "smtpd_tls_cert_file = " + o.cert + "\n";
        c += "smtpd_tls_key_file = " + o.key + "\n";
        c += "smtpd_tls_security_level = none\n";
        c += "smtpd_tls_loglevel = 1\n";
    }
    if (!o.saslpath.empty()) {
        c += "smtpd_sasl_type = dovecot\n";
        c += "smtpd_sasl_path = " + o.saslpath + "\n";
        c += "smtpd_sasl_auth_enable = no\n";  // on the TLS listeners only
        if (!o.saslmechs.empty()) c += "smtpd_sasl_mechanism_filter = " + o.saslmechs + "\n";
        c += "smtpd_tls_auth_only = yes\n";
    }
    // The regexp table stands before permit_mynetworks, which would otherwise accept every client
    // on the loopback network before a rule was looked at.
    if (!o.rcptrules.empty())
        c += "smtpd_recipient_restrictions = check_recipient_access regexp:" + dir +
             "/etc/rcpt.regexp, permit_mynetworks, reject_unauth_destination\n";
    if (!o.discard.empty()) c += "smtpd_discard_ehlo_keywords = " + o.discard + "\n";
    c += "smtpd_peername_lookup = no\n";
    c += "smtputf8_enable = no\n";
    c += "biff = no\n";
    c += "alias_maps =\n";
    c += "alias_database =\n";
    c += "local_recipient_maps =\n";
    c += "local_header_rewrite_clients =\n";
    // 0 lifts the size limit for a message, and the two mailbox limits have to be lifted with it,
    // as a mailbox limit below the message limit is a configuration error.
    c += "message_size_limit = 0\n";
    c += "mailbox_size_limit = 0\n";
    c += "virtual_mailbox_limit = 0\n";
    c += "queue_minfree = 0\n";
    c += "virtual_mailbox_domains = static:all\n";
    c += "virtual_mailbox_base = " + dir + "/mail\n";
    c += "virtual_mailbox_maps = static:sink/\n";
    c += "virtual_uid_maps = static:" + std::to_string(mailuid) + "\n";
    c += "virtual_gid_maps = static:" + std::to_string(mailgid) + "\n";
    c += "virtual_destination_concurrency_limit = 20\n";
    return c;
}

// Reads the ports from s, so start must set them first; a port of 0 leaves its listener out. In
// master.cf a line that begins with blanks continues the one before, so the options in tlsopts
// belong to the smtpd line they are appended to and override main.cf for that listener alone.
static std::string postfixmaster(const smtpserver& s, const smtpopts& o) {
    // Only the services a delivery into the virtual maildir needs, none chrooted.
    std::string c = "127.0.0.1:" + std::to_string(s.port) + " inet n - n - - smtpd\n";
    // The TLS listeners: STARTTLS first, or TLS from the first byte; with SASL, mail only from a
    // client that has logged in.
    std::string tlsopts = "  -o smtpd_tls_security_level=encrypt\n";
    // This replaces the relay rule of main.cf, whose permit_mynetworks would let every loopback
    // client send without a login.
    if (!o.saslpath.empty())
        tlsopts +=
            "  -o smtpd_sasl_auth_enable=yes\n"
            "  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject\n";
    if (s.subport) c += "127.0.0.1:" + std::to_string(s.subport) + " inet n - n - - smtpd\n" + tlsopts;
    if (s.tlsport)
        c += "127.0.0.1:" + std::to_string(s.tlsport) + " inet n - n - - smtpd\n" + tlsopts +
             "  -o smtpd_tls_wrappermode=yes\n";
    if (!o.cert.empty()) c += "tlsmgr    unix  -       -       n       1000?   1       tlsmgr\n";
    c += "cleanup   unix  n       -       n       -       0       cleanup\n"
         "qmgr      unix  n       -       n       300     1       qmgr\n"
         "rewrite   unix  -       -       n       -       -       trivial-rewrite\n"
         "bounce    unix  -       -       n       -       0       bounce\n"
         "defer     unix  -       -       n       -       0       bounce\n"
         "trace     unix  -       -       n       -       0       bounce\n"
         "verify    unix  -       -       n       -       1       verify\n"
         "flush     unix  n       -       n       1000?   0       flush\n"
         "proxymap  unix  -       -       n       -       -       proxymap\n"
         "showq     unix  n       -       n       -       -       showq\n"
         "error     unix  -       -       n       -       -       error\n"
         "retry     unix  -       -       n       -       -       error\n"
         "discard   unix  -       -       n       -       -       discard\n"
         "virtual   unix  -       n       n       -       -       virtual\n"
         "anvil     unix  -       -       n       -       1       anvil\n"
         "scache    unix  -       -       n       -       1       scache\n"
         "postlog   unix-dgram n  -       n       -       1       postlogd\n";
    return c;
}

bool smtpserver::start(const smtpopts& opts) {
    error.clear();
    if (!available()) {
        error = "postfix is not installed or we are not root";
        return false;
    }
    if (opts.cert.empty() != opts.key.empty() || (!opts.saslpath.empty() && opts.cert.empty())) {
        error = "TLS needs a certificate and its key; SASL is offered only over TLS";
        return false;
    }
    dir = maketemp("smtp");
    maildir = dir + "/mail/sink";
    std::string rules;
    for (const auto& r : opts.rcptrules) rules += r + "\n";
    ids pf;
    // As in popserver::start, the empty dir is caught before any path is built from it. Postfix
    // works in its data directory as mail_owner, hence the chown to that user. The rules file is
    // written even when there are no rules, and is then empty and unused.
    if (dir.empty() || !userids(postfixuser, pf) || mkdir((dir + "/etc").c_str(), 0755) != 0 ||
        mkdir((dir + "/queue").c_str(), 0755) != 0 || mkdir((dir + "/data").c_str(), 0700) != 0 ||
        chown((dir + "/data").c_str(), pf.uid, pf.gid) != 0 || mkdir((dir + "/mail").c_str(), 0700) != 0 ||
        chown((dir + "/mail").c_str(), mailuid, mailgid) != 0 || !maildirs(maildir) ||
        !agedfile(dir + "/etc/rcpt.regexp", rules)) {
        error = "cannot prepare " + dir;
        return false;
    }
    for (int attempt = 0; attempt < portattempts; ++attempt) {
        std::vector<int> ports = freeports(3);
        port = ports[0];
        subport = opts.cert.empty() ? 0 : ports[1];
        tlsport = opts.cert.empty() ? 0 : ports[2];
        agedfile(dir + "/etc/main.cf", postfixmain(dir, opts));
        agedfile(dir + "/etc/master.cf", postfixmaster(*this, opts));
        int rc = runcmd({postfixbin, "-c", dir + "/etc", "start"}, dir + "/control.log", cmdlimitms);
        if (rc == 0 && waitgreeting(port, "220", startlimitms)) return true;
        stop();
    }
    error = "postfix did not start:\n" + tail(readfile(dir + "/control.log"), 2000) + tail(log(), 2000);
    return false;
}

int smtpserver::count() { return static_cast<int>(mailfiles(maildir).size()); }

bool smtpserver::waitcount(int n, int ms) {
    // Sleeps on the maildir's new/ until a delivery lands there.
    auto end = after(ms);
    int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is set before the first count. A delivery that lands between counting and sleeping
    // then leaves an event waiting, and poll returns at once instead of missing it.
    if (ifd >= 0) inotify_add_watch(ifd, (maildir + "/new").c_str(), IN_MOVED_TO | IN_CREATE);
    bool ok = false;
    for (;;) {
        if (count() >= n) {
            ok = true;
            break;
        }
        int left = msleft(end);
        if (left == 0) break;
        pollfd pf{ifd, POLLIN, 0};
        // Without inotify the loop falls back to counting again every retryms.
        if (ifd < 0 || poll(&pf, 1, left) < 0) poll(nullptr, 0, std::min(retryms, left));
        char buf[4096];
        // Takes all pending events, since one left unread would make the next poll return at once.
        // The descriptor is non-blocking, so read fails when the queue is empty and ends the loop.
        while (ifd >= 0 && read(ifd, buf, sizeof buf) > 0) {}
    }
    if (ifd >= 0) close(ifd);
    return ok;
}

// Sorted by modification time, and by name where two times are equal to the nanosecond, so that
// repeated calls return the same order.
std::vector<std::string> smtpserver::messages() {
    auto files = mailfiles(maildir);
    std::sort(files.begin(), files.end(), [](const mailfile& a, const mailfile& b) {
        return earlier(a.mtime, b.mtime) || (!earlier(b.mtime, a.mtime) && a.name < b.name);
    });
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(readfile(f.path));
    return out;
}

std::string smtpserver::log() { return dir.empty() ? "" : readfile(dir + "/maillog"); }

void smtpserver::stop() {
    if (dir.empty()) return;
    std::string pidfile = dir + "/queue/pid/master.pid";
    pid_t pid = static_cast<pid_t>(std::atoi(readfile(pidfile).c_str()));
    // The pid file may outlive the server, so signal 0 first asks whether that process exists.
    // This also makes a repeated stop return without running the postfix command.
    if (pid <= 1 || kill(pid, 0) != 0) return;
    runcmd({postfixbin, "-c", dir + "/etc", "stop"}, dir + "/control.log", cmdlimitms);
    // The orderly stop may leave the master running. It then gets SIGTERM with another
    // stoplimitms, and SIGKILL last.
    if (!waitgone(pid, stoplimitms)) {
        kill(pid, SIGTERM);
        if (!waitgone(pid, stoplimitms)) kill(pid, SIGKILL);
    }
}

smtpserver::~smtpserver() {
    stop();
    removetree(dir);
}

// Returns a stored message without the headers that delivery put on top. For "Received: from
// a\n\tby b\nSubject: x\n" the first line matches, the second is dropped as its continuation, and
// "Subject:" ends the loop, so "Subject: x\n" remains. A "Received:" further down is kept, because
// only the unbroken run at the start is removed.
std::string sentpart(std::string_view stored) {
    static constexpr std::string_view trace[] = {
        "Return-Path:", "X-Original-To:", "Delivered-To:", "Received:"};
    bool intrace = false;
    while (!stored.empty()) {
        auto nl = stored.find('\n');
        std::string_view line = stored.substr(0, nl == std::string_view::npos ? stored.size() : nl);
        bool cont = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        bool head = std::any_of(std::begin(trace), std::end(trace), [&](std::string_view t) {
            return line.size() >= t.size() && line.compare(0, t.size(), t) == 0;
        });
        // A line that starts with a blank counts as a continuation only after a trace header; as
        // the very first line it ends the loop and stays.
        if (!(head || (cont && intrace))) break;
        intrace = true;
        stored.remove_prefix(nl == std::string_view::npos ? stored.size() : nl + 1);
    }
    return std::string(stored);
}
