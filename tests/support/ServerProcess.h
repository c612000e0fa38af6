// Starts the real server binary on an ephemeral loopback port in a working
// directory of its own, and watches what it prints.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A fresh temporary directory, removed with its contents on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A port that was free on 127.0.0.1 a moment ago.
int freeLoopbackPort();

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server with `-port <free port>` followed by `arguments`, in
    // `workingDirectory`, with extra environment settings. Waits until it
    // listens. "-device clock" is added unless `arguments` name a device;
    // with ALSA_CONFIG_PATH in `environment` (a test sound card), "-read" of
    // the build tree's tools folder, where the card's plugin is.
    bool start(const std::vector<std::string>& arguments, const std::string& workingDirectory,
               const std::vector<std::pair<std::string, std::string>>& environment = {});
    // Starts the server exactly with these arguments and does not wait.
    bool launch(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                const std::vector<std::pair<std::string, std::string>>& environment = {});

    // From the next start on, the server's output pipe is read only until
    // it listens, then left alone until startReadingOutput(): its standard
    // output fills up as behind a stalled log collector.
    void leaveOutputUnread() { leaveOutputUnread_ = true; }
    void startReadingOutput();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string output() const;
    // Waits until the output contains `text` (counting from `from` bytes in).
    bool waitForOutput(const std::string& text, double timeoutSeconds = 5.0, size_t from = 0) const;
    size_t countInOutput(const std::string& text) const;
    // Exit status, or -1 when it did not exit normally within the timeout.
    int waitForExit(double timeoutSeconds = 10.0);
    bool isRunning();
    void signal(int number);

private:
    void readOutput(int fd);
    // Reads the unread pipe here and now until `text` shows or time is up.
    bool readHeldOutputUntil(const std::string& text, double timeoutSeconds);
    void closeHeldOutput();

    pid_t pid_ = -1;
    int port_ = 0;
    int exitStatus_ = -1;
    bool exited_ = false;
    bool leaveOutputUnread_ = false;
    int heldOutput_ = -1;  // the pipe's read end while nobody reads it
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;
};
