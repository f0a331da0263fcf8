#pragma once
// Per-user folders under which modules, settings and sessions keep their files:
// <base>/Oxmira/Kestro/<application>/<leaf>, the base being the user's home folder.

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>

namespace oxmira {

class VxFolder {
 public:
  enum DirectoryType : int { modules = 0, settings = 1, installation = 2 };

  // The application folder name is sanitised: it cannot leave the product folder.
  explicit VxFolder(const std::string& applicationFolder);

  // Types 0 and 1: HOME, else the password database entry of the user. Type 2: the
  // installation root, two levels above this library's file. Other types throw Exception.
  static std::string vxFolder(int type);
  // base/Oxmira/Kestro/<application>/<leaf>; "Oxmira" is left out for the bases /data and
  // /settings. `leaf` is sanitised into one folder name.
  std::string folderPath(const std::string& base, const std::string& leaf) const;
  // "session_<local time %Y%m%d_%H%M%S>_<suffix>", a one-character suffix zero-padded.
  static std::string sessionSaveDirectoryName(const std::string& suffix);
  static std::string sessionSaveDirectoryName(const std::string& suffix,
                                              const boost::posix_time::ptime& localTime);

  const std::string& applicationFolder() const noexcept { return applicationFolder_; }

 private:
  std::string applicationFolder_;
};

}  // namespace oxmira
