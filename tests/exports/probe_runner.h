// Runs vkzantrel_probe in a fresh process whose temporary folder is a folder of the test's
// own, and gives access to the files the library leaves there.
#pragma once

#include <string>
#include <vector>

namespace probe {

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A fresh folder under /tmp, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }  // ends with '/'
    std::string File(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// Runs `program args...` with TMPDIR=tmpdir (and the rest of the environment as it is).
Result Run(const std::string& program, const std::vector<std::string>& args, const std::string& tmpdir);
// The probe, loading the library built in this tree.
Result RunProbe(const std::vector<std::string>& commands, const std::string& tmpdir);

bool Exists(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// The log's lines without the byte-order mark and the line ends.
std::vector<std::string> LogLines(const std::string& path);

}  // namespace probe
