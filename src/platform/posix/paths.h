// Conversions between the Windows-form paths the library uses and native ones.
#pragma once

#include <string>

namespace plat::posix {

// A native path in Windows form: every "/" becomes "\".
std::string toWindowsPath(const std::string& nativePath);

// The folder part of a native path ("/a/b" for "/a/b/c.so"); "/" for a file in the root.
std::string parentFolder(const std::string& nativePath);

}  // namespace plat::posix
