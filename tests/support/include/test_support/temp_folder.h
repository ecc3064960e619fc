// A private folder for one test, removed with everything in it.
#pragma once

#include <string>

namespace test_support {

// A fresh folder (mode 0700) below `parent`, or below $TMPDIR (else /tmp) when `parent` is
// empty; its name starts with `prefix`.  Throws std::runtime_error when it cannot be made.
// The destructor removes it with all it holds, links as links, after giving its owner
// back the rights a test may have taken away.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "zantrel-test", const std::string& parent = std::string());
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder, without a trailing '/'.
    const std::string& Path() const { return path_; }
    // A name inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The parent of folders that a test opens to another user (AsOtherUser): the machine's own
// temporary folder whatever $TMPDIR says, since a private $TMPDIR keeps that user out.
inline const std::string kMachineTempFolder = "/tmp";

// Removes `path` and all below it, links as links; false when something is left.
bool RemoveTree(const std::string& path);

}  // namespace test_support
