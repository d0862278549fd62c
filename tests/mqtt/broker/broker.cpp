/*
 * Runs mosquitto as a child process on a loopback port and connects a client to it from the test's
 * process. A Broker writes its password file, certificates and configuration into its folder
 * first, since the child reads them when it starts, then spawns it and watches its log until the
 * listener is up. The port, its lock and the pid are shared by start() and stop(), with a pid of
 * -1 meaning that no child is left to signal or reap. A Subscriber's callbacks run on the client
 * library's thread and hand what they see to the waiting test through one mutex and condition
 * variable.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mqtt_test {

namespace {

// Returns as soon as the child is forked. The caller owns the pid and must wait for it, or it
// stays a zombie.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Appending keeps the output of earlier starts, as a Broker passes the same file each
        // time. If the file cannot be opened, the child writes to the test's own output.
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the parent sees a non-zero status.
        _exit(127);
    }
    return pid;
}

// A file that does not exist reads as empty, which start() relies on before the first log is
// written.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port below the range the kernel hands out to outgoing connections: while the broker restarts,
// no client socket (ours included, which might otherwise connect to itself) can take it. The
// port is also claimed with a lock file for as long as its broker lives, stopped or not: a broker
// that restarts leaves its port free for a moment, and another test's broker taking it then would
// receive this test's clients when they connect again (and they its messages). Locks of a process
// that dies go with it.
int free_port(int& lockFd) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quelvar-mqtt-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
    std::random_device seed;
    std::uniform_int_distribution<int> pick(20000, 31999);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(seed);
        // Without O_CLOEXEC the spawned broker would inherit the descriptor, and the lock would
        // outlast its closing here.
        const int lock = open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0) continue;
        // LOCK_NB moves on to another number when a port is claimed, instead of waiting for that
        // broker to end.
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            continue;
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // Binding only probes for programs that know nothing of the lock files. The socket is
        // closed again at once, so the port can still be lost before mosquitto binds it.
        const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (free) {
            // The open descriptor is the claim, and the caller now owns it.
            lockFd = lock;
            return port;
        }
        close(lock);
    }
    throw std::runtime_error("no free loopback port");
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void library_init() {
    static const int once = mosquitto_lib_init();
    (void)once;
}

}  // namespace

void run(const std::vector<std::string>& argv) {
    TempDir out;
    const std::string log = out.file("output");
    pid_t pid = spawn(argv, log);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by a signal fails too. The message copies the output before out removes its
    // folder.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed: " + read_file(log));
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string and leaves the final path
    // in it.
    std::string pattern = (std::filesystem::temp_directory_path() / "mqtt-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
}

Broker::Broker(Options options) : options_(std::move(options)) {
    port_ = options_.port ? options_.port : free_port(portLock_);
    if (!options_.users.empty()) {
        bool first = true;
        for (const auto& [user, password] : options_.users) {
            std::vector<std::string> argv{"mosquitto_passwd", "-b"};
            // -c creates the file anew, so only the first user gets it; with two users, a second
            // -c would erase the first.
            if (first) argv.push_back("-c");
            argv.insert(argv.end(), {dir_.file("passwd"), user, password});
            run(argv);
            first = false;
        }
    }
    if (options_.tls) {
        const auto f = [this](const char* n) { return dir_.file(n); };
        // -nodes leaves the keys unencrypted, as nobody is there to type a passphrase.
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
             "-keyout", f("ca.key"), "-out", f("ca.crt")});
        run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", f("server.key"),
             "-out", f("server.csr")});
        dir_.write("server.ext", "subjectAltName=DNS:localhost\n");
        run({"openssl", "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.crt"), "-CAkey", f("ca.key"),
             "-CAcreateserial", "-days", "2", "-extfile", f("server.ext"), "-out", f("server.crt")});
    }
    write_config();
    start();
}

void Broker::write_config() const {
    std::ostringstream conf;
    // Started as root, mosquitto changes to this user; ours can read the test's folder.
    const passwd* me = getpwuid(getuid());
    conf << "user " << (me ? me->pw_name : "root") << "\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "log_dest file " << dir_.file("mosquitto.log") << "\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (options_.persistent)
        conf << "persistence true\npersistence_location " << dir_.path() << "/\nautosave_interval 1\n";
    else
        conf << "persistence false\n";
    if (options_.users.empty())
        conf << "allow_anonymous true\n";
    else
        conf << "allow_anonymous false\npassword_file " << dir_.file("passwd") << "\n";
    if (options_.tls) {
        const auto f = [this](const char* n) { return dir_.file(n); };
        conf << "cafile " << f("ca.crt") << "\ncertfile " << f("server.crt") << "\nkeyfile " << f("server.key") << "\n";
    }
    conf << options_.extra;
    dir_.write("mosquitto.conf", conf.str());
}

Broker::~Broker() {
    // The broker must be gone before its port is given up to other tests.
    stop();
    if (portLock_ >= 0) close(portLock_);
}

void Broker::start() {
    if (pid_ > 0) return;
    // Another test's broker may take the port between the check in free_port() and our bind: a
    // connection would then reach that broker, and this one would exit. Only our own log saying
    // "running" shows that the listener is ours; a first start may move to another port.
    for (int attempt = 0;; ++attempt) {
        // The log carries over restarts, so an earlier "running" line must not count for this
        // start.
        const std::size_t logBefore = read_file(dir_.file("mosquitto.log")).size();
        pid_ = spawn({"mosquitto", "-c", dir_.file("mosquitto.conf")}, dir_.file("output"));
        const Started started = wait_started(logBefore);
        if (started == Started::Running) return;
        // Attempts 0 to 19 may move, so the 21st port taken is an error. A port asked for in the
        // options never moves.
        if (started == Started::PortTaken && !started_ && options_.port == 0 && attempt < 20) {
            if (portLock_ >= 0) close(portLock_);
            // Should free_port() throw, the member must not keep the number of a closed
            // descriptor.
            portLock_ = -1;
            port_ = free_port(portLock_);
            // The port is written in the configuration, which the next spawn reads.
            write_config();
            continue;
        }
        const std::string why = started == Started::PortTaken ? "port " + std::to_string(port_) + " taken by another"
                                                              : "mosquitto did not start";
        throw std::runtime_error(why + ": " + read_file(dir_.file("output")) + log());
    }
}

Broker::Started Broker::wait_started(std::size_t logBefore) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string text = read_file(dir_.file("mosquitto.log")).substr(logBefore);
        if (text.find(" running") != std::string::npos && accepts(port_)) {
            started_ = true;
            return Started::Running;
        }
        int status = 0;
        // WNOHANG gives 0 while the child runs. Once it is reaped its pid may be reused, so pid_
        // is cleared before anything can signal it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return text.find("Address already in use") != std::string::npos ? Started::PortTaken : Started::Failed;
        }
        if (std::chrono::steady_clock::now() > until) {
            stop();
            return Started::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // between looks at the log
    }
}

void Broker::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);  // a paused broker cannot act on SIGTERM
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting here means the old process has let go of the port and the folder before restart()
    // starts the next.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void Broker::pause() {
    // The check matters: kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void Broker::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string Broker::log() const { return read_file(dir_.file("mosquitto.log")); }

Subscriber::Subscriber(Options options) : options_(std::move(options)) {
    library_init();
    // Without an id the library makes one up, which it allows only with a clean session. The last
    // argument comes back to the callbacks as self.
    client_ = options_.clientId.empty() ? mosquitto_new(nullptr, true, this)
                                        : mosquitto_new(options_.clientId.c_str(), false, this);
    if (!options_.user.empty()) mosquitto_username_pw_set(client_, options_.user.c_str(), options_.password.c_str());
    if (!options_.caFile.empty()) mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    // Set before the loop thread starts, so that no connection or message goes by unseen.
    mosquitto_connect_callback_set(client_, &Subscriber::on_connect);
    mosquitto_subscribe_callback_set(client_, &Subscriber::on_subscribe);
    mosquitto_message_callback_set(client_, &Subscriber::on_message);
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    // "localhost" rather than the address, because the server certificate names only that. Success
    // does not mean subscribed yet; ready() waits for that.
    if (mosquitto_connect(client_, "localhost", options_.port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        // The destructor does not run when a constructor throws.
        mosquitto_destroy(client_);
        throw std::runtime_error("subscriber cannot connect to port " + std::to_string(options_.port));
    }
}

Subscriber::~Subscriber() {
    // Disconnecting first lets the loop thread end, which loop_stop without force waits for. Only
    // then may the client and the members used by the callbacks go.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

void Subscriber::on_connect(mosquitto* m, void* self, int rc) {
    auto* s = static_cast<Subscriber*>(self);
    if (rc != 0) return;
    // Done on every connection, since a clean session's subscriptions are lost when the connection
    // drops.
    for (const auto& t : s->options_.topics) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
}

void Subscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    {
        std::lock_guard<std::mutex> lock(s->mutex_);
        ++s->subscribed_;
    }
    s->changed_.notify_all();
}

void Subscriber::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    {
        std::lock_guard<std::mutex> lock(s->mutex_);
        // Copied, because the library frees the message after the callback. The explicit length
        // keeps zero bytes in the payload.
        s->received_.push_back(
            {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
             m->retain});
    }
    s->changed_.notify_all();
}

// pred runs with mutex_ held, so it must use its argument: calling on() or all() from it would
// deadlock. Messages that came before the call count, so it may return at once.
bool Subscriber::wait(const std::function<bool(const std::vector<Received>&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool Subscriber::ready(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int wanted = static_cast<int>(options_.topics.size());
    // With two topics it takes two acknowledgements. The count is never reset and grows with each
    // reconnection, hence >= and not ==.
    return changed_.wait_for(lock, timeout, [&] { return subscribed_ >= wanted; });
}

std::vector<Received> Subscriber::on(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_)
        if (r.topic == topic) out.push_back(r);
    return out;
}

// A copy, so the caller can walk it while the loop thread goes on appending.
std::vector<Received> Subscriber::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void Subscriber::publish(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

}  // namespace mqtt_test
