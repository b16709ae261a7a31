// What keeps the sessions of one project apart inside their shared store:
// one mutex per key for this process (an owner's index, a store's git
// directory), and a liveness marker per owner that other processes can see.
// Internal to the component.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace vesk::checkpoint::detail {

// The process-wide mutex for `key`; every caller with an equal key gets the
// same one for as long as somebody holds it.
std::shared_ptr<std::mutex> named_mutex(const std::string& key);

// A shared flock on <git_dir>/live/<owner>, held while a handle of that owner
// exists. Pruning in any process asks for the lock exclusively and so knows an
// owner is live whatever the age of its files.
class LiveMarker {
 public:
  // Best effort: a marker that cannot be made leaves the owner unmarked.
  static std::unique_ptr<LiveMarker> acquire(const std::string& git_dir, const std::string& owner);
  ~LiveMarker();
  LiveMarker(const LiveMarker&) = delete;
  LiveMarker& operator=(const LiveMarker&) = delete;

 private:
  explicit LiveMarker(int fd) : fd_(fd) {}
  int fd_;
};

std::string marker_dir(const std::string& git_dir);

// Whether some handle of `owner`, in any process, is open now.
bool is_live(const std::string& git_dir, const std::string& owner);

// Removes `path` unless `owner` is live; the marker is held exclusively
// meanwhile so the owner cannot come alive halfway. Also removes the idle
// owner's marker when `drop_marker`. False when the owner was live.
bool remove_if_idle(const std::string& git_dir, const std::string& owner, const std::string& path,
                    bool drop_marker);

}  // namespace vesk::checkpoint::detail
