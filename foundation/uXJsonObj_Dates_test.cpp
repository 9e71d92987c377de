// Date texts and time-zone rules, checked against python3's zoneinfo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TempDir.h"
#include "foundation/uXJsonObj.h"

namespace {

// TZ belongs to the whole process, so it is put back to UTC on both sides of a test; otherwise a
// zone chosen in one test would shift the results of the next.
class JsonDates : public ::testing::Test {
 protected:
  void SetUp() override { Zone("UTC"); }
  void TearDown() override { Zone("UTC"); }
  static void Zone(const char* Tz) {
    // The 1 overwrites an existing TZ. The tzset call must follow, since it makes the C library
    // take up the new value.
    setenv("TZ", Tz, 1);
    tzset();
  }
};

// With the flag false no local conversion takes place, so the result does not depend on the
// current zone. Tests also use it to turn a wall time into its plain day number.
TDateTime Utc(std::string_view Text) { return TXJsonBaseObject::JSONToDateTime(Text, false); }

// The Part's cases and the edges of each field, as (text, flag, result).
TEST_F(JsonDates, ReadTable) {
  // Berlin is one hour ahead of UTC in February, so the rows with ToLocal set expect 1/24 of a day
  // more, and a row that wrongly converted would show up.
  Zone("Europe/Berlin");
  const double day = 45336.0;  // 2024-02-14
  // A time is a fraction of a day: 08:15:30.25 is 29730.25 seconds, divided by 86400.
  const double t081530 = (8 * 3600 + 15 * 60 + 30.25) / 86400.0;
  struct Row {
    const char* Text;
    bool ToLocal;
    double Want;  // -1: EConvertError
  };
  const std::vector<Row> rows = {
      {"2024-02-14T08:15:30.250Z", false, day + t081530},
      {"2024-02-14T10:15:30.250+02:00", false, day + t081530},
      {"2024-02-14T06:15:30.250-0200", false, day + t081530},
      {"2024-02-14T08:15:30.250Z", true, day + t081530 + 1 / 24.0},
      {"2024-02-14", false, day},
      {"2024-02-14", true, day},  // no time: no zone handling
      {"-2024-02-14", false, day},
      {"2024-2-4", false, 45326.0},
      {"14.02.2024", false, 0},
      {"", true, 0},
      {"2024-02", false, 0},
      {"2024-02-14T08", false, 0},
      {"2024-02-14T08:15Q", false, 0},
      {"2024-02-14T08:15+1", false, 0},
      {"2024-02-14T08:15", false, day + (8 * 60 + 15) / 1440.0},
      {"2024-02-14T08:15:30.1234567Z", false, day + (8 * 3600 + 15 * 60 + 30.123) / 86400.0},
      {"/Date(86400000)/", false, 25570.0},
      {"/Date(86400000)/", true, 25570.0 + 1 / 24.0},
      {"/Date(86400000-0500)/", false, 25570.0},
      {"/Date(-86400000)/", false, 0},
      {"/Date(86400000)", false, 0},
      {"/Date()/", false, 0},
      {"/Date(99999999999999999999999999999)/", false, 0},
      // Impossible fields raise; long digit runs stop at the field's width.
      {"2024-13-01", false, -1},
      {"2024-02-32", false, -1},
      {"2024-02-30", false, -1},
      {"2024-00-10", false, -1},
      {"0000-01-01", false, -1},
      {"2024-02-14T24:00Z", false, -1},
      {"2024-02-14T23:60Z", false, -1},
      {"2024-02-14T23:59:60Z", false, -1},
      {"99999999999999999999-01-01", false, 0},
      {"2024-999999999999999999999-01", false, 0},
      {"2024-01-99999999999999999999", false, -1},
      {"2024-02-14T08:15:30.99999999999999999999999Z", false, day + (8 * 3600 + 15 * 60 + 30.999) / 86400.0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Text);
    // -1 is a marker and not a computed number, so the exact comparison holds. Rows with 0 expect
    // a quiet refusal instead of an exception.
    if (r.Want == -1) {
      EXPECT_THROW(TXJsonBaseObject::JSONToDateTime(r.Text, r.ToLocal), EConvertError);
    } else {
      // The values are in days, so 1e-9 is about 0.09 ms, well below the one millisecond the texts
      // can express.
      EXPECT_NEAR(TXJsonBaseObject::JSONToDateTime(r.Text, r.ToLocal), r.Want, 1e-9);
    }
  }
}

TEST_F(JsonDates, WrittenForms) {
  EXPECT_EQ(TXJsonBaseObject::UtcDateTimeToJSON(Utc("2024-02-14T08:15:30.250Z")), "2024-02-14T08:15:30.250Z");
  // The fraction .25 is 06:00. In UTC the offset is 0, which is written as "Z" and not "+00:00".
  EXPECT_EQ(TXJsonBaseObject::DateTimeToJSON(45336.25, false), "2024-02-14T06:00:00.000Z");  // offset 0
  Zone("Asia/Kolkata");
  EXPECT_EQ(TXJsonBaseObject::DateTimeToJSON(45336.25, false), "2024-02-14T06:00:00.000+05:30");
  // With UseUtcTime set, the same 06:00 is taken as Kolkata time and moved back 5:30 to 00:30.
  EXPECT_EQ(TXJsonBaseObject::DateTimeToJSON(45336.25, true), "2024-02-14T00:30:00.000Z");
  // A negative offset with a half hour checks that the sign appears once and the minutes stay
  // positive.
  Zone("America/St_Johns");
  EXPECT_EQ(TXJsonBaseObject::DateTimeToJSON(45336.25, false), "2024-02-14T06:00:00.000-03:30");
}

std::string RunPython(const std::string& Script, const std::string& Args) {
  TempDir dir;
  std::string path = dir.file("zones.py");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(path) << Script;
  std::string out;
  // Error output is merged into the result, so a Python traceback reaches the caller as text and
  // fails its parsing. Args goes to the shell unquoted and must therefore hold no spaces or shell
  // characters.
  FILE* f = popen(("/usr/bin/python3 " + path + " " + Args + " 2>&1").c_str(), "r");
  if (!f) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// For each zone and UTC instant python3 gives the local wall time and the
// offset; ours must agree in UtcToLocal (via JSONToDateTime), in the local
// text with offset, and in reading that text back.
TEST_F(JsonDates, ZonesAgreeWithPythonZoneinfo) {
  // Each output line has four fields: zone, UTC text, local text and a 0/1 flag. The flag comes
  // from flipping fold: if the other reading of the same wall time has another offset, the hour is
  // repeated. A trailing "+00:00" is rewritten to "Z" to match the form DateTimeToJSON gives for a
  // zero offset.
  const char* script = R"PY(
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
instants = sys.argv[1].split(',')
for zone in ('UTC', 'Europe/Berlin', 'Asia/Kolkata', 'America/St_Johns'):
    for t in instants:
        u = datetime.strptime(t, '%Y-%m-%dT%H:%M:%S.%fZ').replace(tzinfo=timezone.utc)
        l = u.astimezone(ZoneInfo(zone))
        off = l.utcoffset()
        ambiguous = l.replace(fold=1 - l.fold).utcoffset() != off
        s = l.isoformat(timespec='milliseconds')
        if s.endswith('+00:00'):
            s = s[:-6] + 'Z'
        print(zone, t, s, int(ambiguous))
)PY";
  // Around both daylight-saving changes of 2024 in Europe and in Newfoundland,
  // a leap day, and dates before 1970 and after 2038.
  const std::vector<std::string> instants = {
      "2024-03-31T00:59:59.999Z", "2024-03-31T01:00:00.000Z", "2024-03-31T01:30:00.000Z", "2024-10-26T23:59:59.000Z",
      "2024-10-27T00:30:00.000Z", "2024-10-27T01:00:00.000Z", "2024-10-27T01:59:59.000Z", "2024-10-27T02:00:00.000Z",
      "2024-03-10T05:29:59.000Z", "2024-03-10T05:30:00.000Z", "2024-11-03T03:29:00.000Z", "2024-11-03T04:31:00.000Z",
      "2024-02-29T18:30:00.000Z", "1965-06-15T12:00:00.000Z", "2050-07-01T21:45:30.500Z", "2024-01-01T00:00:00.000Z"};
  std::string arg;
  // Commas join the instants into a single shell word, which the script splits again.
  for (const auto& i : instants) arg += (arg.empty() ? "" : ",") + i;
  std::istringstream lines(RunPython(script, arg));
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string zone, utcText, localText;
    int ambiguous = 0;
    // This stops at the first line that lacks the four fields, which also catches the text "popen
    // failed", since it has only two words.
    ASSERT_TRUE(f >> zone >> utcText >> localText >> ambiguous) << line;
    SCOPED_TRACE(line);
    // The zone must be set before the conversions below, as they read the process's current zone.
    Zone(zone.c_str());
    TDateTime utc = Utc(utcText);
    TDateTime local = TXJsonBaseObject::JSONToDateTime(utcText, true);
    // The wall time without the offset, read as a plain date-time.
    std::string wall = localText.substr(0, 23);
    EXPECT_NEAR(local, Utc(wall + "Z"), 1e-9);
    // Reading the text with its offset gives the same instant.
    EXPECT_NEAR(Utc(localText), utc, 1e-9);
    // The offset in the text is removed first and the zone's own is then added, which must lead
    // back to the same local value.
    EXPECT_NEAR(TXJsonBaseObject::JSONToDateTime(localText, true), local, 1e-9);
    // A local wall time names one instant except in the repeated hour.
    if (!ambiguous) {
      // In Berlin on 2024-10-27, 00:30 UTC and 01:30 UTC both read 02:30 locally. The local number
      // alone cannot tell them apart, so writing it is checked only outside that hour.
      EXPECT_EQ(TXJsonBaseObject::DateTimeToJSON(local, false), localText);
      EXPECT_EQ(TXJsonBaseObject::DateTimeToJSON(local, true), utcText);
    }
    ++checked;
  }
  // Without this count, empty or cut-off script output would pass unnoticed. Four zones times 16
  // instants make 64 lines.
  EXPECT_EQ(checked, 4 * static_cast<int>(instants.size()));
}

TEST_F(JsonDates, DocumentValuesUseTheZoneOfTheirDate) {
  Zone("Europe/Berlin");
  TXJsonObject o;
  // Utc only builds the number for 12:00 here; the document treats it as Berlin time. The winter
  // value is written one hour earlier, as 11:00Z, and the summer value two hours earlier, as
  // 10:00Z.
  o.SetDateTime("winter", Utc("2024-01-15T12:00:00Z"));  // local values
  o.SetDateTime("summer", Utc("2024-07-15T12:00:00Z"));
  EXPECT_EQ(o.ToJSON(), R"({"winter":"2024-01-15T11:00:00.000Z","summer":"2024-07-15T10:00:00.000Z"})");
  auto back = TXJsonBaseObject::ParseUtf8(o.ToJSON());
  // The pointer is borrowed: back keeps ownership and must outlive b. The cast relies on the
  // parsed root being an object.
  auto* b = static_cast<TXJsonObject*>(back.get());
  EXPECT_NEAR(b->GetDateTime("winter"), Utc("2024-01-15T12:00:00Z"), 1e-9);
  EXPECT_NEAR(b->GetDateTime("summer"), Utc("2024-07-15T12:00:00Z"), 1e-9);
}

}  // namespace
