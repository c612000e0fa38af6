// A copy of the test library that leaves a trace when loaded
// (tests/plugin/planted_library.cpp), put into a folder where an engine
// must never load code from.
#pragma once

#include <string>

class PlantedLibrary {
public:
    // Makes `folder` (and the folders above it) and copies the library in
    // as libplanted.so.
    explicit PlantedLibrary(const std::string& folder);

    const std::string& folder() const { return folder_; }
    const std::string& path() const { return path_; }
    // Whether any process has loaded this copy.
    bool wasLoaded() const;

private:
    std::string folder_;
    std::string path_;
};
