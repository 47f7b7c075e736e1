/*
 * Exercises the string checks IsUri, IsFile and IsDirPath and then the field validator that
 * applies such checks by tag. The URI cases need no file system. The path cases run against a
 * small scratch tree that the fixture builds before a test and deletes after it. The validator
 * test feeds a list of fields with their tag strings and compares the complete error text, so
 * wording and order of the messages are both pinned.
 */
#include "tarvex/validate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(Validate, UriRule) {
  struct Case {
    std::string uri;
    bool ok;
  } cases[] = {
      {"tcp://:44333", true},
      {"tcp4://0.0.0.0:44333", true},
      {"tcp6://[::1]:44333", true},
      {"https://netbox.example.com/api/", true},
      {"https://user:pw@netbox.example.com:8443/api?x=1#frag", true},
      {"localhost:44333", true},  // the word counts as a scheme
      {"*", true},
      {"/just/a/path", true},
      {":44333", false},
      {"127.0.0.1:44333", false},
      {"netbox.example.com", false},
      {"", false},
      {"#frag", false},
      {"http://host:port/", false},
      {"http://[::1/", false},
      {"http://ho st/", false},
      {"http://host/a\tb", false},
      {"http://host/%zz", false},
      {"1http://host/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvex::IsUri(c.uri), c.ok) << c.uri;
}

class ValidateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that execute side by side out of each other's tree. Tests
    // within one process share the name, so TearDown must remove the tree or the next
    // create_symlink would throw on an existing link.
    dir_ = fs::temp_directory_path() / ("validate_test_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "file") << "x";
    fs::create_symlink(dir_ / "file", dir_ / "link");
    fs::create_symlink(dir_ / "none", dir_ / "dangling");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  fs::path dir_;
};

TEST_F(ValidateFiles, FileAndDirPathRules) {
  EXPECT_TRUE(tarvex::IsFile(P("file")));
  EXPECT_TRUE(tarvex::IsFile(P("link")));
  EXPECT_FALSE(tarvex::IsFile(P("sub")));
  EXPECT_FALSE(tarvex::IsFile(P("dangling")));
  EXPECT_FALSE(tarvex::IsFile(""));

  EXPECT_TRUE(tarvex::IsDirPath(P("sub")));
  EXPECT_TRUE(tarvex::IsDirPath(P("sub/")));
  EXPECT_TRUE(tarvex::IsDirPath(P("not/yet/there/")));
  EXPECT_FALSE(tarvex::IsDirPath(P("not/yet/there")));  // must end with "/" unless it exists
  EXPECT_TRUE(tarvex::IsDirPath(P("file/")));           // in the way of each dump, not of the start
  EXPECT_FALSE(tarvex::IsDirPath(P("file")));
  EXPECT_FALSE(tarvex::IsDirPath("   "));
  EXPECT_FALSE(tarvex::IsDirPath(""));
  EXPECT_TRUE(tarvex::IsDirPath("/"));
  EXPECT_FALSE(tarvex::IsDirPath("/" + std::string(5000, 'd') + "/"));  // a name too long to be one
}

TEST_F(ValidateFiles, ReportsEveryFailingFieldInOrder) {
  using tarvex::ValidationField;
  // The last member separates present from absent values. With it set, std::nullopt is skipped by
  // omitempty, but an empty string counts as present and goes on to the next tag, so the Key field
  // fails on 'file'.
  std::vector<ValidationField> fields = {
      {"Args.CommonArgs.TlsConfig", "TlsConfig", P("sub"), "required,file"},
      {"Args.DumpDir", "DumpDir", std::nullopt, "omitempty,dirpath", true},
      {"Args.ListenAddr", "ListenAddr", "", "omitempty,uri"},
      {"Args.NbUri", "NbUri", "netbox", "omitempty,uri"},
      {"Args.NbToken", "NbToken", "", "required"},
      {"TlsServer.AuthEnforce", "AuthEnforce", "requireanyclientcert",
       "required,oneof=RequireAnyClientCert NoClientCert"},
      {"TlsServer.TlsCommon.Certs[0].Key", "Key", "", "omitempty,file", true},
  };
  auto st = tarvex::Validate().Struct(fields);
  ASSERT_FALSE(st);
  // Failures are joined by newlines with none at the end. TlsConfig names a directory, so it
  // passes 'required' and is reported for 'file'; AuthEnforce fails because oneof compares case.
  EXPECT_EQ(st.error().message(),
            "Key: 'Args.CommonArgs.TlsConfig' Error:Field validation for 'TlsConfig' failed on "
            "the 'file' tag\n"
            "Key: 'Args.NbUri' Error:Field validation for 'NbUri' failed on the 'uri' tag\n"
            "Key: 'Args.NbToken' Error:Field validation for 'NbToken' failed on the 'required' "
            "tag\n"
            "Key: 'TlsServer.AuthEnforce' Error:Field validation for 'AuthEnforce' failed on the "
            "'oneof' tag\n"
            "Key: 'TlsServer.TlsCommon.Certs[0].Key' Error:Field validation for 'Key' failed on "
            "the 'file' tag");

  std::vector<ValidationField> good = {
      {"R.A", "A", P("file"), "required,file"},
      {"R.B", "B", " ", "required"},
      {"R.C", "C", "NoClientCert", "oneof=RequireAnyClientCert NoClientCert"},
      {"R.D", "D", "", "required", true},  // present, though empty
  };
  EXPECT_TRUE(tarvex::Validate().Struct(good));
}

}  // namespace
