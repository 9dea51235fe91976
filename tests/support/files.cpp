// Temporary files and folders, where the user keeps them.
#include "support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace support {

std::string temporary_directory()
{
    // An empty TMPDIR counts as unset.
    const char *folder = getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

TemporaryFolder::TemporaryFolder(const std::string &prefix)
    : path(temporary_directory() + "/" + prefix + "-XXXXXX")
{
    // mkdtemp() writes the chosen name over the X's in path itself, so the copy keeps the pattern
    // for the message.
    const std::string pattern = path;
    if (mkdtemp(path.data()) == nullptr)
        throw std::runtime_error("cannot make a folder like " + pattern + ": " +
                                 std::strerror(errno));
}

TemporaryFolder::~TemporaryFolder()
{
    // With an error code, a failed removal is not thrown, which from a destructor would end the
    // whole test run.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace support
