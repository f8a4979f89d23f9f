#pragma once
// Galleries that no scan or index build may touch for now: a gallery being deleted is
// held from before its first step until its deletion ends. The job fronts skip every
// request for a held gallery; other galleries' jobs run on. Any thread.

#include <map>
#include <mutex>
#include <string>

namespace pixorant {

class GalleryGate {
 public:
  // Holds nest: a gallery is free again after as many releases as holds.
  void hold(const std::string& folder);
  void release(const std::string& folder);
  // Folders are compared by their gallery key.
  bool held(const std::string& folder) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> held_;
};

}  // namespace pixorant
