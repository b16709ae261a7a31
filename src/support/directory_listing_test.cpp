/*
 * Checks both ways of opening a listing. Listing beneath an open directory uses a descriptor of
 * its own and leaves the parent open, and both ways list the same entries. Both return null with
 * errno set to ENOENT for a missing name or ENOTDIR for a plain file.
 */
#include "support/directory_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"
#include "tests/support/files_test_util.hpp"

namespace vesk::support {
namespace listing_test {

std::vector<std::string> names_of(const DirectoryListing& listing) {
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing.get())) names.emplace_back(e->d_name);
  // readdir yields entries in no set order, so they are sorted before comparing.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DirectoryListing, ListsBeneathAnOpenDirectoryWithADescriptorOfItsOwn) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  const UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  {
    const DirectoryListing listing = list_directory_at(parent.get(), ".");
    ASSERT_TRUE(listing);
    // A different descriptor number shows the listing opened its own instead of using the
    // parent's.
    EXPECT_NE(::dirfd(listing.get()), parent.get());
    EXPECT_EQ(names_of(listing), (std::vector<std::string>{".", "..", "file"}));
  }
  // F_GETFD on a closed descriptor returns -1, so getting FD_CLOEXEC back shows the parent
  // survived the listing's close.
  EXPECT_EQ(::fcntl(parent.get(), F_GETFD), FD_CLOEXEC);  // still open after the listing closed
  EXPECT_EQ(names_of(list_directory(dir.path().c_str())), (std::vector<std::string>{".", "..", "file"}));
}

TEST(DirectoryListing, IsNullWithTheReasonInErrnoWhenNoDirectoryOpens) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  const UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  const struct {
    const char* name;
    int error;
  } cases[] = {{"missing", ENOENT}, {"file", ENOTDIR}};
  for (const auto& c : cases) {
    // errno is cleared first so the check sees what the failing call set, not a leftover value.
    errno = 0;
    EXPECT_FALSE(list_directory_at(parent.get(), c.name)) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    errno = 0;
    EXPECT_FALSE(list_directory((dir.path() / c.name).c_str())) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
}

}  // namespace listing_test
}  // namespace vesk::support
