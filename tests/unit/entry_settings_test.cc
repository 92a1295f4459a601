// The entry's settings in a contents stream: what the one record parser
// accepts, what the launcher reads of them and how it puts the working
// directory into their values. How they reach a real entry is tested with
// deliverables (tests/pack/entry_settings_test.cc).

#include <gtest/gtest.h>

#include <string>

#include "contents/contents_record.h"
#include "contents/entry_setting_rules.h"
#include "launcher/entry_settings.h"
#include "unit_support.h"

namespace {

// Every stream that is refused raises this one line, whether the record walk or ReadEntrySettings
// finds the fault, so each case compares against a single value.
std::string const INVALID = RuntimeErrorLine("Invalid contents buffer");

// Kinds are 'E' for a plain variable, 'P' for a prepended list and 'A' for a fixed argument, which
// must have an empty name. A case is valid only if neither pass raises.
TEST(EntrySettingsTest, ParserRefusesWhatTheLauncherCouldNotApply) {
  struct Case {
    char const* what;
    char kind;
    std::string name;
    std::string value;
    bool valid;
  };
  Case const cases[] = {
      {"a plain variable", 'E', "PERL5LIB", "{dir}/lib/perl5", true},
      {"a prepended list", 'P', "PATH", "{dir}/bin:{dir}/sbin", true},
      {"an escaped brace", 'E', "X", "{{dir}} and {{", true},
      {"an empty value", 'E', "X", "", true},
      {"a fixed argument", 'A', "", "{dir}/app/main.py", true},
      {"an empty argument", 'A', "", "", true},
      {"the library path", 'E', "LD_LIBRARY_PATH", "/x", false},
      {"prepending to the library path", 'P', "LD_LIBRARY_PATH", "/x", false},
      {"a launcher variable", 'E', "NESTBOX_PATH", "/x", false},
      {"any NESTBOX_ name", 'P', "NESTBOX_ANYTHING", "/x", false},
      {"an empty name", 'E', "", "x", false},
      {"a name with '='", 'E', "A=B", "x", false},
      {"a name with a NUL byte", 'E', std::string("A\0B", 3), "x", false},
      {"a value with a NUL byte", 'E', "X", std::string("a\0b", 3), false},
      {"an unknown placeholder", 'E', "X", "{home}/x", false},
      {"a lone brace at the end", 'P', "X", "a{", false},
      {"a placeholder cut short", 'E', "X", "{dir", false},
      {"an argument with a name", 'A', "X", "x", false},
      {"an argument with an unknown placeholder", 'A', "", "{DIR}", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    StreamBuilder stream;
    // The setting sits after the "." record and before the first file, so ReadEntrySettings
    // reaches it before it stops at an entry.
    stream.Directory(".").Setting(c.kind, c.name, c.value).File(".", "app", "x");
    // The extraction's walk and the launcher's own pass judge alike.
    std::string const walked = RaisedBy([&] {
      ContentsReader reader = stream.Reader();
      ContentsRecord record;
      while (ReadContentsRecord(reader, record)) {
      }
    });
    EXPECT_EQ(walked, c.valid ? "" : INVALID);
    EXPECT_EQ(RaisedBy([&] { ReadEntrySettings(stream.Reader()); }), c.valid ? "" : INVALID);
  }
  // The stream's last record is a setting, and dropping its last two bytes makes the value end
  // early. With no file after it, the launcher's pass runs into the cut and must raise INVALID
  // instead of reading past the end.
  StreamBuilder cut;
  cut.Directory(".").Setting('E', "X", "value");
  StreamBuilder const shorter = StreamBuilder().Raw(cut.Bytes().substr(0, cut.Bytes().size() - 2));
  EXPECT_EQ(RaisedBy([&] { ReadEntrySettings(shorter.Reader()); }), INVALID);
}

TEST(EntrySettingsTest, SettingsAreNoEntriesAndKeepTheirOrder) {
  StreamBuilder stream;
  stream.Directory(".")
      .Setting('E', "A", "1")
      .Setting('A', "", "first")
      .Setting('P', "A", "{dir}/x")
      .Setting('A', "", "second")
      .File(".", "app", "x")
      .Setting('E', "LATE", "anywhere in the stream");

  ContentsReader reader = stream.Reader();
  ContentsRecord record;
  std::string entries;
  while (ReadContentsRecord(reader, record)) entries += record.Path() + ";";
  EXPECT_EQ(entries, ".;app;");

  // The launcher reads up to the first entry: a setting after it has no
  // effect, though every walk checks it.
  EntrySettings const settings = ReadEntrySettings(stream.Reader());
  // Only two environment entries, because LATE comes after the first entry. Values are kept
  // unexpanded here ("{dir}/x"), and 'P' shows as prepend.
  ASSERT_EQ(settings.environment.size(), 2u);
  EXPECT_EQ(settings.environment[0].name, "A");
  EXPECT_EQ(settings.environment[0].value, "1");
  EXPECT_FALSE(settings.environment[0].prepend);
  EXPECT_EQ(settings.environment[1].value, "{dir}/x");
  EXPECT_TRUE(settings.environment[1].prepend);
  // Arguments keep their stream order even though settings of the other kind lie between them.
  EXPECT_EQ(settings.arguments, (std::vector<std::string>{"first", "second"}));

  // A stream without any setting gives empty settings rather than an error.
  EXPECT_TRUE(ReadEntrySettings(StreamBuilder().Directory(".").File(".", "app", "x").Reader())
                  .environment.empty());
}

// "{{" stands for one "{", while a lone "}" is kept as it is. So "{{{dir}}" reads as "{{", then
// "{dir}", then "}", giving "{/var/tmp/app.data_u}", and "a}b{{" gives "a}b{".
TEST(EntrySettingsTest, PlaceholderStandsForTheWorkingDirectory) {
  struct Case {
    char const* value;
    char const* expanded;
  };
  Case const cases[] = {
      {"{dir}", "/var/tmp/app.data_u"},
      {"{dir}/lib:{dir}/lib/perl5", "/var/tmp/app.data_u/lib:/var/tmp/app.data_u/lib/perl5"},
      {"{{dir}", "{dir}"},
      {"{{{dir}}", "{/var/tmp/app.data_u}"},
      {"a}b{{", "a}b{"},
      {"no placeholder", "no placeholder"},
      {"", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.value);
    // Every value here must pass the same check that the parser applies, so expansion is only
    // tested on values a stream could carry.
    EXPECT_FALSE(SettingValueProblem(c.value));
    EXPECT_EQ(ExpandSettingValue(c.value, "/var/tmp/app.data_u"), c.expanded);
  }
  EntrySettings settings;
  // Each argument is expanded on its own: the empty one stays an empty argument, and "-x" without
  // a placeholder passes unchanged.
  settings.arguments = {"{dir}/main.py", "", "-x"};
  EXPECT_EQ(ExpandedArguments(settings, "/w"),
            (std::vector<std::string>{"/w/main.py", "", "-x"}));
}

}  // namespace
