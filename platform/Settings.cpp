#include "platform/Settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/Profile.h"

std::string GetIniPath() {
  const std::optional<std::string> common = platform::GetCommonAppDataFolder();
  if (!common) return {};
  std::string path = *common;
  for (const char* folder : {"corbelix", "zentocx3"}) {
    path += '/';
    path += folder;
    std::error_code ignored;
    std::filesystem::create_directory(path, ignored);
  }
  return path + "/zentocx.ini";
}

bool FileReadableByOthers(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

void AppendBlankSeparated(const std::string& list, std::vector<std::string>* entries) {
  size_t at = 0;
  while (at < list.size()) {
    const size_t start = list.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    const size_t end = std::min(list.find_first_of(" \t", start), list.size());
    entries->push_back(list.substr(start, end - start));
    at = end;
  }
}
