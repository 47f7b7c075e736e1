/*
 * Checks path cleaning, home expansion, existence tests, directory creation and exclusive file
 * writing against the real file system and user database. Functions that rewrite a path change the
 * caller's string, so the tests hand over a copy and then compare that copy; failures come back as
 * values that test false and carry an error. Tests that touch the disk share a fixture whose
 * scratch directory is made before and deleted after each one. Two of them also switch the
 * process-wide working directory and switch it back before the fixture deletes it.
 */
#include "paths/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "envs/envs.hpp"

namespace fs = std::filesystem;

namespace {

// The password database is asked before HOME, so a changed HOME does not alter the expected
// directory while the user id has an entry.
std::string CurrentHome() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_dir : std::getenv("HOME");
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; tests within one process reuse the path
    // and rely on TearDown having emptied it.
    dir_ = fs::temp_directory_path() / ("paths_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// In "a/../../b" the "a" cancels the first "..", and the second has nothing left to cancel, so it
// stays; directly under the root it is dropped instead.
TEST(Clean, RemovesRedundantElements) {
  struct Case {
    std::string in, want;
  } cases[] = {{"/a/../b/", "/b"}, {"//a//b/./c/", "/a/b/c"},
               {"/..", "/"},       {"a/../../b", "../b"},
               {"", "."},          {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(paths::Clean(c.in), c.want) << c.in;
}

TEST(ExpandHome, TildeForms) {
  // Expected values are built from the cleaned home because the expanded result is cleaned too:
  // "~/a//b/" loses its doubled and trailing slashes.
  const std::string home = paths::Clean(CurrentHome());
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", home}, {"~/", home}, {"~/a//b/", home + "/a/b"}, {"/abs/~", "/abs/~"}, {"rel", "rel"}};
  for (const auto& c : cases) {
    std::string p = c.in;
    ASSERT_TRUE(paths::ExpandHome(p)) << c.in;
    EXPECT_EQ(p, c.want) << c.in;
  }
  std::string root = "~root/x";
  ASSERT_TRUE(paths::ExpandHome(root));
  EXPECT_EQ(root, paths::Clean(std::string(getpwnam("root")->pw_dir) + "/x"));
}

TEST(ExpandHome, FailuresLeaveThePathAlone) {
  std::string empty;
  auto st = paths::ExpandHome(empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "empty path");

  std::string unknown = "~no-such-user-tarvex/x";
  // RealPath must pass on the failed expansion and leave the string unchanged, not join the
  // literal "~..." to the working directory.
  st = paths::RealPath(unknown);
  ASSERT_FALSE(st);
  EXPECT_EQ(unknown, "~no-such-user-tarvex/x");
  EXPECT_NE(st.error().message().find("no-such-user-tarvex"), std::string::npos);
}

TEST_F(PathsTest, RealPathIsAbsoluteAndClean) {
  auto old = fs::current_path();
  fs::current_path(dir_);
  std::string p = "data/./dumps/";
  ASSERT_TRUE(paths::RealPath(p));
  fs::current_path(old);
  // Nothing creates data/dumps, so resolving must not need the target to exist. The expectation
  // uses canonical() because the temporary directory may itself be reached through a symlink.
  EXPECT_EQ(p, fs::canonical(dir_).string() + "/data/dumps");
}

TEST_F(PathsTest, ExistenceTests) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");

  std::string file = (dir_ / "file").string();
  auto exists = paths::RealPathExists(file);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);

  std::string dangling = (dir_ / "dangling").string();
  // The link exists but its target does not: the plain test answers false without an error, while
  // the Stat variant below also hands back the not-found error.
  exists = paths::RealPathExists(dangling);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);

  auto st = paths::RealPathExistsStat(dangling);
  EXPECT_FALSE(st.exists);
  ASSERT_TRUE(st.error);
  EXPECT_TRUE(errors::IsNotExist(*st.error));

  std::string viaFile = (dir_ / "file" / "below").string();
  exists = paths::RealPathExists(viaFile);
  EXPECT_FALSE(exists);  // ENOTDIR is a real failure, not "missing"

  st = paths::RealPathExistsStat(file);
  EXPECT_TRUE(st.exists);
  ASSERT_TRUE(st.status);
  EXPECT_TRUE(S_ISREG(st.status->st_mode));
}

TEST_F(PathsTest, MakeDirIfNotExist) {
  std::string nested = (dir_ / "a" / "b" / "c").string();
  ASSERT_TRUE(paths::MakeDirIfNotExist(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(paths::MakeDirIfNotExist(nested));  // existing directory: nothing to do

  std::ofstream(dir_ / "plain") << "x";
  // The trailing slash is missing from the expected message, which therefore shows the cleaned
  // path.
  auto st = paths::MakeDirIfNotExist((dir_ / "plain/").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "path " + (dir_ / "plain").string() + " exists but is not a directory");

  // An unresolvable "~user" is never created under its literal name.
  auto old = fs::current_path();
  // A directory wrongly created under the literal relative name would land here, where the check
  // below looks.
  fs::current_path(dir_);
  EXPECT_FALSE(paths::MakeDirIfNotExist("~no-such-user-tarvex/logs"));
  EXPECT_FALSE(fs::exists(dir_ / "~no-such-user-tarvex"));
  fs::current_path(old);
}

// Writers racing for the same names each get one of their own; none replaces another's file.
TEST_F(PathsTest, WriteNewFileNeverReplaces) {
  auto name = [](std::size_t i) {
    return i == 0 ? std::string("t.json") : "t-" + std::to_string(i) + ".json";
  };
  constexpr int kWriters = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> writers;
  // Sized before the threads start; each writer appends to its own slot, so no lock is needed.
  std::vector<std::vector<std::string>> written(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kEach; ++k) {
        // The contents identify the writer and round, as 302 for w=3, k=2. The limit of 100 names
        // exceeds the 40 files written, so nobody runs out.
        auto path =
            paths::WriteNewFile(dir_.string(), std::to_string(w * 100 + k), 0640, name, 100);
        ASSERT_TRUE(path) << path.error().message();
        written[w].push_back(*path);
      }
    });
  }
  for (auto& t : writers) t.join();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  std::set<std::string> want;  // the first names, none skipped, and no temporary file left
  for (int i = 0; i < kWriters * kEach; ++i) want.insert(name(static_cast<std::size_t>(i)));
  EXPECT_EQ(names, want);
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kEach; ++k) {
      std::ifstream in(written[w][k]);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::to_string(w * 100 + k));
      struct stat sb {};
      ASSERT_EQ(::stat(written[w][k].c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0640u);
    }
  }

  // Every name taken: an error, the files as they were, nothing left behind.
  auto full = paths::WriteNewFile(dir_.string(), "late", 0600, name, 3);
  // With a limit of 3 the candidates are t.json, t-1.json and t-2.json, taken by the writers
  // above.
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), std::errc::file_exists);
  EXPECT_NE(full.error().message().find((dir_ / "t.json").string()), std::string::npos)
      << full.error().message();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), kWriters * kEach);

  // A directory that is not there.
  auto missing = paths::WriteNewFile((dir_ / "none").string(), "x", 0600, name, 3);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("open " + (dir_ / "none" / "t.json").string()),
            std::string::npos)
      << missing.error().message();
}

TEST(HasEnv, SetEvenWhenEmpty) {
  ::setenv("TARVEX_TEST_EMPTY", "", 1);
  ::unsetenv("TARVEX_TEST_UNSET");
  EXPECT_TRUE(envs::HasEnv("TARVEX_TEST_EMPTY"));
  EXPECT_FALSE(envs::HasEnv("TARVEX_TEST_UNSET"));
}

}  // namespace
