// A neighbour who takes every name of the victim's in the shared parents
// (lock files, working directory names) cannot take the run away: the run
// moves on to the next parent, and when every shared parent is taken, to a
// directory of its own that nobody could name in advance.

#include <tuple>

#include "hardening_test.h"

namespace nestbox::hardening {
namespace {

struct Taking {
  char const* name;
  // The attacker's script, given the victim's lock file and working
  // directory name (attempt 0) in a parent.
  std::string (*script)(std::string const& lock, std::string const& workDir);
  std::vector<char const*> takenParents;
  // Where the run then extracts: a shared parent, or nullptr for a
  // directory of its own in /var/tmp.
  char const* chosen;
};
void PrintTo(Taking const& t, std::ostream* out) { *out << t.name; }

std::string PlantLockFile(std::string const& lock, std::string const&) {
  return "touch " + Quoted(lock);
}

std::string PlantEveryName(std::string const&, std::string const& workDir) {
  return "for n in '' $(seq 1 100); do mkdir -m 0700 " + Quoted(workDir) +
         "${n:+_$n}; done";
}

class TakenNamesTest : public HardeningTest,
                       public ::testing::WithParamInterface<std::tuple<Parties, Taking>> {
 protected:
  Parties CaseParties() const override { return std::get<0>(GetParam()); }
};

TEST_P(TakenNamesTest, TheRunMovesOnAndEndsAsItsApplication) {
  Taking const& t = std::get<1>(GetParam());
  for (char const* parent : t.takenParents) {
    Shell(Attacker(), t.script(LockFile(parent), WorkDir(parent)));
  }
  Process launcher = RunToEnd({.environment = {"PROBE_EXIT=7"}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(7)) << launcher.Stderr();
  std::string const entry = ProbeValue(launcher.Stdout(), "argv[0]").value_or("");
  if (t.chosen != nullptr) {
    EXPECT_EQ(entry, Entry(WorkDir(t.chosen)));
  } else {
    std::string const prefix = std::string(VAR_TMP) + "/Probe.run_";
    EXPECT_TRUE(entry.starts_with(prefix)) << entry;
    EXPECT_FALSE(sandbox::Exists(entry.substr(0, entry.rfind('/'))));
  }
  // The run's own names are gone wherever it went; the neighbour's stay.
  for (char const* parent : {VAR_TMP, "/tmp"}) {
    for (std::string const& name : sandbox::ListDir(parent)) {
      EXPECT_FALSE(name.starts_with("Probe.run_")) << parent << "/" << name;
      if (name.starts_with("Probe.")) {
        EXPECT_EQ(sandbox::Inspect(std::string(parent) + "/" + name)->owner, Attacker().uid)
            << parent << "/" << name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakenNamesTest,
    ::testing::Combine(
        ::testing::ValuesIn(VICTIMS_AND_ATTACKERS),
        ::testing::Values(
            Taking{"EveryNameInVarTmp", PlantEveryName, {VAR_TMP}, "/tmp"},
            Taking{"LockFilesInVarTmpAndTmp", PlantLockFile, {VAR_TMP, "/tmp"}, nullptr},
            Taking{"EveryNameInVarTmpAndTmp", PlantEveryName, {VAR_TMP, "/tmp"}, nullptr})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).victim.name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace nestbox::hardening
