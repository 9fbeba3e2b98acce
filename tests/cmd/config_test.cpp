/*
 * Tests finding and validating the config file. FindConfigFile looks in a home folder for a
 * dot-prefixed file with each known extension. CheckConfigContent parses content according to its
 * extension and reports malformed input. ReadConfigFile refuses paths that lack a known extension
 * or a readable file. HomeDirectory chooses the home folder. Each test works in its own temporary
 * folder.
 */
#include "cmd/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cmd_test_util.h"

namespace tally::cmd {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(FindConfigFile, TriesTheExtensionsInOrderAndSkipsFolders) {
  TempDir home;
  // An empty home folder has no match, so the result is an empty optional rather than an error.
  EXPECT_FALSE(FindConfigFile(home.path()).has_value());
  const std::vector<std::string>& exts = ConfigExtensions();
  // The order of this list is the search order, and the loop below depends on it.
  ASSERT_EQ(exts, (std::vector<std::string>{"json", "toml", "yaml", "yml", "properties", "props",
                                            "prop", "hcl", "tfvars", "dotenv", "env", "ini"}));
  // Create them last to first; each new one must win over all created before.
  for (auto it = exts.rbegin(); it != exts.rend(); ++it) {
    // The files are created from ini back to json, so each new file comes earlier in the list and
    // must become the answer at once.
    writeFile(home / (".tallyhaul." + *it), "");
    EXPECT_EQ(FindConfigFile(home.path()), home / (".tallyhaul." + *it));
  }
  // A folder of that name is no configuration file.
  std::filesystem::remove(home / ".tallyhaul.json");
  // A folder now has the name for the first extension, so the search must skip it and move on to
  // toml.
  ASSERT_EQ(::mkdir((home / ".tallyhaul.json").c_str(), 0700), 0);
  EXPECT_EQ(FindConfigFile(home.path()), home / ".tallyhaul.toml");
  // Other names and letter cases are not looked at.
  TempDir other;
  writeFile(other / ".tallyhaul.JSON", "{}");
  writeFile(other / "tallyhaul.json", "{}");
  writeFile(other / ".tallyhaul.conf", "{}");
  // Matching is case-sensitive, and it needs both the leading dot and a listed extension.
  EXPECT_FALSE(FindConfigFile(other.path()).has_value());
}

TEST(CheckConfigContent, AcceptsWellFormedAndRefusesMalformedFiles) {
  const struct {
    const char* ext;
    const char* content;
    bool ok;
  } cases[] = {
      {"json", "{\"a\": 1, \"b\": [true, null]}", true},
      {"json", "null", true},
      {"json", "", false},
      {"json", "{\"a\": 1", false},
      {"json", "[1, 2]", false},  // settings are keys, a list holds none
      {"toml", "", true},
      {"toml", "a = 1\n[section]\nb = \"x\"\n", true},
      {"toml", "a = \n", false},
      {"toml", "[section\n", false},
      {"yaml", "", true},
      {"yaml", "a: 1\nb:\n  - x\n", true},
      {"yml", "a: [1, 2\n", false},
      {"yaml", "just a scalar", false},
      {"yaml", "- a\n- b\n", false},
      {"properties", "a=1\nb: 2\n# comment\n! also\nc\nd = \\u0041\n", true},
      {"props", "a=\\u00zz\n", false},
      {"prop", "a=\\u00\n", false},
      {"dotenv", "A=1\nexport B = two\n# c\n\nC: 3\nD=\"multi\nline\"\n", true},
      {"env", "A=1\nnot a pair\n", false},
      {"env", "A=\"open\n", false},
      {"ini", "; c\n[s]\na = 1\nb: 2\n# c\n", true},
      {"ini", "[s\n", false},
      {"ini", "[s]\nflag\n", false},
      {"ini", "= 1\n", false},
      {"hcl", "", true},
      {"hcl",
       "# c\n// c\n/* c */\na = 1\nb = \"x ${var.y} \\\"q\\\"\"\nc = [1, 2.5, true,]\n"
       "d = { e = \"f\" }\nblock \"label\" {\n  g = -3\n  inner { h = false }\n}\n"
       "doc = <<EOF\nline\nEOF\n",
       true},
      {"tfvars", "region = \"eu\"\nzones = [\"a\", \"b\"]\n", true},
      {"hcl", "a = \n", false},
      {"hcl", "a = \"open\n", false},
      {"hcl", "block {\n a = 1\n", false},
      {"hcl", "a = [1, 2\n", false},
      {"hcl", "a b = 1\n", false},
      {"tfvars", "}\n", false},
      {"hcl", "a = <<EOF\nno end\n", false},
      {"xml", "<a/>", false},
  };
  // json needs an object or null. Empty content is accepted for toml, yaml and hcl. yaml must be a
  // mapping. env lines must be pairs. ini needs a key on each line. An unknown extension such as
  // xml is refused.
  for (const auto& c : cases) {
    // An empty Error means the content was accepted.
    Error err = CheckConfigContent(c.ext, c.content);
    EXPECT_EQ(!err, c.ok) << c.ext << ": " << c.content << " -> " << err.Message();
  }
}

TEST(ReadConfigFile, NeedsAKnownExtensionAndAReadableFile) {
  TempDir dir;
  writeFile(dir / "good.json", "{}");
  writeFile(dir / "noext", "{}");
  writeFile(dir / "weird.cfg", "{}");
  ASSERT_EQ(::mkdir((dir / "folder.json").c_str(), 0700), 0);
  // Only a readable file with a known extension and valid content reads without error. Every other
  // case returns an error.
  EXPECT_FALSE(ReadConfigFile(dir / "good.json"));
  EXPECT_TRUE(ReadConfigFile(dir / "noext"));
  EXPECT_TRUE(ReadConfigFile(dir / "weird.cfg"));
  EXPECT_TRUE(ReadConfigFile(dir / "missing.json"));
  EXPECT_TRUE(ReadConfigFile(dir / "folder.json"));
}

TEST(HomeDirectory, PrefersHomeAndFallsBackToThePasswordDatabase) {
  // HOME is saved as a copy, because a later setenv may invalidate the pointer that getenv
  // returned.
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/some/where", 1);
  // A HOME that is set is returned unchanged.
  EXPECT_EQ(HomeDirectory().value(), "/some/where");
  ::unsetenv("HOME");
  // With HOME unset, the home folder must come from the password database.
  Result<std::string> fallback = HomeDirectory();
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset, so the result must equal the fallback.
  Result<std::string> emptyHome = HomeDirectory();
  // HOME is restored before the assertions, so a failing assertion cannot leave it changed for
  // later tests.
  if (saved) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(fallback.ok()) << fallback.error().Message();
  EXPECT_FALSE(fallback->empty());
  ASSERT_TRUE(emptyHome.ok());
  EXPECT_EQ(*emptyHome, *fallback);
}

}  // namespace
}  // namespace tally::cmd
