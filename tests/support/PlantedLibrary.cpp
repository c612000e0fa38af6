/*
 * Copies the library named by PLANTED_LIBRARY into a folder and looks for a marker file beside
 * that copy.
 */
#include "support/PlantedLibrary.h"

#include <filesystem>

PlantedLibrary::PlantedLibrary(const std::string& folder) : folder_(folder), path_(folder + "/libplanted.so") {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(PLANTED_LIBRARY, path_, std::filesystem::copy_options::overwrite_existing);
}

bool PlantedLibrary::wasLoaded() const { return std::filesystem::exists(path_ + ".loaded"); }
