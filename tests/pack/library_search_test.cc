// The pieces of --collect-libs that depend on the machine, tried against
// this machine and against search setups of the tests' own: the loader
// cache reader against ldconfig's own listing, the ld.so.conf reader, and
// the resolver where there is no cache, with $LIB and $PLATFORM to expand.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pack/ld_so_cache.h"
#include "pack/library_resolver.h"
#include "pack_test_support.h"

namespace packtest {
namespace {

TEST(LdSoCache, ReadsEveryEntryThatLdconfigLists) {
  std::optional<std::vector<CachedLibrary>> const cache = ReadLdSoCache("/etc/ld.so.cache");
  if (!cache) GTEST_SKIP() << "this machine has no loader cache in the glibc-ld.so.cache1.1 format";
  RunResult const listing = RunProgram({"/sbin/ldconfig", "-p"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  // "\tSONAME (FLAGS) => PATH" per entry, after a count line.
  std::multiset<std::pair<std::string, std::string>> expected;
  for (std::string const& line : Lines(listing.out)) {
    std::size_t const flags = line.find(" (");
    std::size_t const arrow = line.find(" => ");
    if (line.empty() || line[0] != '\t' || flags == std::string::npos || arrow == std::string::npos) continue;
    expected.emplace(line.substr(1, flags - 1), line.substr(arrow + 4));
  }
  ASSERT_GT(expected.size(), 10u);
  std::multiset<std::pair<std::string, std::string>> read;
  for (CachedLibrary const& library : *cache) read.emplace(library.soname, library.path);
  EXPECT_EQ(read, expected);
}

TEST(LdSoCache, RefusesWhatIsNotACacheOfThatFormat) {
  if (::access("/etc/ld.so.cache", R_OK) != 0) GTEST_SKIP() << "this machine has no loader cache";
  ScratchDir const scratch;
  std::string const good = ReadFile("/etc/ld.so.cache");
  struct Case {
    char const* label;
    std::string bytes;
  };
  std::vector<Case> const cases = {
      {"empty", ""},
      {"another format", "ld.so-1.7.0" + std::string(64, '\0')},
      {"header only, counting entries it lacks", good.substr(0, 48)},
      {"strings cut off", good.substr(0, good.size() / 2)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(scratch / "cache", c.bytes);
    EXPECT_FALSE(ReadLdSoCache(scratch / "cache").has_value());
  }
  EXPECT_FALSE(ReadLdSoCache(scratch / "absent").has_value());
}

TEST(LdSoConf, FollowsIncludesInOrderAndSkipsCommentsAndHwcap) {
  ScratchDir const scratch;
  MakeDir(scratch / "conf.d");
  WriteFile(scratch / "ld.so.conf",
            "# comment\n/first\ninclude conf.d/*.conf\n  /last  # trailing comment\nhwcap 0 x\n"
            "include " + scratch / "absent/*.conf\n");
  WriteFile(scratch / "conf.d/b.conf", "/from-b\n");
  WriteFile(scratch / "conf.d/a.conf", "/from-a\ninclude ../ld.so.conf\n");  // a loop, cut short
  WriteFile(scratch / "conf.d/ignored.txt", "/never\n");
  std::vector<std::string> const dirs = ReadLdSoConf(scratch / "ld.so.conf");
  ASSERT_GE(dirs.size(), 5u);
  EXPECT_EQ(dirs[0], "/first");
  EXPECT_EQ(dirs[1], "/from-a");
  // The loop repeats the same directories until the depth bound ends it.
  EXPECT_EQ(dirs[2], "/first");
  EXPECT_EQ(dirs.back(), "/last");
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), "/never"), 0);
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/from-b"), dirs.end());
}

TEST(LibraryResolver, WithoutACacheSearchesTheConfDirectoriesThenTheDefaultOnes) {
  ScratchDir const scratch;
  std::string const proj = NESTBOX_LIBRARY_FIXTURE;
  MakeDir(scratch / "app");
  // Alone, so that its RUNPATH ($ORIGIN/../lib32:$ORIGIN/../lib) finds nothing.
  ASSERT_EQ(RunProgram({"cp", proj + "/bin/nbapp", scratch / "app/nbapp"}).status, 0);
  MakeDir(scratch / "wrong-class");
  WriteFile(scratch / "wrong-class/libnbone.so.1", ReadFile("/bin/true").substr(0, 64) + "x", 0644);
  MakeDir(scratch / "other");
  ASSERT_EQ(RunProgram({"cp", proj + "/tokens/libnbtokens.so", scratch / "other/"}).status, 0);
  MakeDir(scratch / "mylib");
  MakeDir(scratch / "mylib/nb-plat");
  ASSERT_EQ(RunProgram({"cp", proj + "/lib/libnbtwo.so.1", scratch / "mylib/nb-plat/"}).status, 0);

  LibrarySearchSystem system;
  system.confDirs = {scratch / "wrong-class", scratch / "nowhere", proj + "/lib"};
  system.defaultDirs = {proj + "/plugins"};
  system.lib = "mylib";
  system.platform = "plat";
  LibraryRequest request;
  request.entrySourcePath = scratch / "app/nbapp";
  request.carried = {{"app/nbapp", scratch / "app/nbapp"},
                     // RUNPATH $ORIGIN/../${LIB}/nb-$PLATFORM; needs libnbtwo.so.1
                     {"tokens", scratch / "other/libnbtokens.so"}};
  request.addLibs = {proj + "/plugins/libnbplugin.so.1"};

  std::vector<NeededLibrary> const found = ResolveLibraries(request, system);
  std::vector<std::string> described;
  for (NeededLibrary const& library : found) {
    described.push_back(library.soname + " " + library.path + " " + library.neededBy);
  }
  EXPECT_EQ(described, (std::vector<std::string>{
                           "libc.so.6  app/nbapp",
                           // The broken copy in the first directory is passed over.
                           "libnbone.so.1 " + proj + "/lib/libnbone.so.1 app/nbapp",
                           "libnbplugin.so.1 " + proj + "/plugins/libnbplugin.so.1 --add-lib",
                           // Through the plug-in's RUNPATH $ORIGIN.
                           "libnbthree.so.1 " + proj + "/plugins/libnbthree.so.1 " + proj +
                               "/plugins/libnbplugin.so.1",
                           // $LIB and $PLATFORM expanded in the RUNPATH of "tokens".
                           "libnbtwo.so.1 " + scratch / "other/../mylib/nb-plat/libnbtwo.so.1 tokens",
                       }));
}

}  // namespace
}  // namespace packtest
