// `import convert` run as a user runs it: filled CSV files in folders and archives (some made by
// Info-ZIP and Python's csv module), packages checked with Python's zipfile and json and with
// unzip -t. The conversion maps on many threads, so lines are compared as sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "e2e_support.h"

namespace tally::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::map<std::string, std::string> kHeaders = {
    {"Computer.csv",
     "MachineID,Name,Domain,Manufacturer,ModelNo,OperatingSystem,ServicePack,NumberOfProcessors,"
     "TotalMemory,LastLoggedonUser,InventoryDate,InventoryAgent,CalculatedUser,HddCount,"
     "HddTotalSpace,ChassisType,SerialNumber,DisplayAdapterCount,FirmwareSerialNumber,UUID,"
     "DomainFlat\n"},
    {"Computer-Processors.csv",
     "MachineID,Name,ClockSpeedMax,CoreCount,LogicalCount,Manufacturer\n"},
    {"Computer-NetworkInfo.csv", "MachineID,Mac,Ipv4Address,Ipv6Address\n"},
    {"Computer-VirtualizationInfo.csv", "MachineID,HostIdentifyingNumber\n"},
    {"InstallerEvidence-Items.csv",
     "MachineID,Title,Version,Manufacturer,Source,ProductCode,InstallDate,InstalledID,"
     "SoftwareID\n"},
    {"OsEvidence-Items.csv", "MachineID,Manufacturer,Name,Caption,CsdVersion,Version\n"},
    {"BusinessService.csv", "ID,Name\n"},
    {"BusinessService-ComputerKeys.csv", "ID,val\n"},
};

const std::vector<std::string> kOutputs = {"BusinessService.jsonl", "Computer.jsonl",
                                           "InstallerEvidence.jsonl", "OsEvidence.jsonl"};

std::multiset<std::string> lines(const std::string& text) {
  std::multiset<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The one line holding `needle`; fails the test when there is not exactly one.
std::string lineWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  for (const std::string& l : lines(text)) {
    if (l.find(needle) != std::string::npos) found.push_back(l);
  }
  EXPECT_EQ(found.size(), 1u) << needle << " in\n" << text;
  return found.empty() ? std::string() : found.front();
}

std::vector<std::string> folderNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ConvertE2e : public ::testing::Test {
 protected:
  void SetUp() override { opts.cwd = work.path(); }

  // Writes the eight files with their headers only into `folder`, then the given contents.
  void inputs(const std::string& folder, const std::map<std::string, std::string>& files = {}) {
    std::filesystem::create_directories(work / folder);
    for (const auto& [name, header] : kHeaders) WriteFile(work / folder + "/" + name, header);
    for (const auto& [name, content] : files) WriteFile(work / folder + "/" + name, content);
  }
  // Adds rows after a file's header.
  static std::pair<std::string, std::string> rows(const std::string& name,
                                                  const std::string& body) {
    return {name, kHeaders.at(name) + body};
  }

  RunResult convert(const std::string& in, const std::string& out,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"import", "convert", "--in", in, "--out", out};
    if (extra.empty()) extra = {"--orgId", "5", "--connectionName", "Lab"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTallyctl(args, opts);
  }
  std::string read(const std::string& path) { return ReadFile(work / path); }
  std::string python(const std::string& script) {
    WriteFile(work / "check.py", script);
    return Shell("cd " + work.path() + " && python3 check.py");
  }

  TempDir work;
  RunOptions opts;
};

TEST_F(ConvertE2e, HeaderOnlyInputsGiveEmptyFilesAndTheManifest) {
  inputs("in");
  RunResult r = convert("in", "out", {"--orgId", "-1", "--connectionName", ""});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Successfully converted source files into out\n");
  std::vector<std::string> want = kOutputs;
  want.push_back("manifest.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folderNames(work / "out"), want);
  for (const std::string& f : kOutputs) EXPECT_EQ(read("out/" + f), "") << f;

  // Members in their order, four-space indentation, no final line feed; no session id given.
  EXPECT_EQ(python(R"py(
import json, re
text = open("out/manifest.json", encoding="utf-8").read()
m = json.loads(text)
assert not text.endswith("\n"), "final line feed"
assert text.startswith('{\n    "metadata": {\n        "data_source_uid": "",\n'), text
assert list(m) == ["metadata", "scope", "sources"], list(m)
md = m["metadata"]
assert list(md) == ["data_source_uid", "organization_id", "data_source_type",
                    "data_source_caption", "created_date"], list(md)
assert md["organization_id"] == 4294967295 and md["data_source_caption"] == ""
assert md["data_source_type"] == "Common" and m["scope"] == "full"
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", md["created_date"])
assert sorted(s["file"] for s in m["sources"]) == ["BusinessService.jsonl", "Computer.jsonl",
    "InstallerEvidence.jsonl", "OsEvidence.jsonl"], m["sources"]
assert all(list(s) == ["file", "encoding"] and s["encoding"] == "JSONL" for s in m["sources"])
print("ok")
)py"),
            "ok\n");

  // The organisation id keeps its low 32 bits; a session id is written when given; HTML
  // characters are escaped in the manifest.
  r = convert("in", "out2",
              {"--orgId", "4294967297", "--connectionName", "R&D <lab>", "--sessionId", "s-1"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string manifest = read("out2/manifest.json");
  EXPECT_THAT(manifest, HasSubstr("\"session_uid\": \"s-1\",\n        \"organization_id\": 1,"));
  EXPECT_THAT(manifest, HasSubstr("\"R\\u0026D \\u003clab\\u003e\""));
}

TEST_F(ConvertE2e, MissingFilesAreNamedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> removed;
    std::string named;
  };
  const Case cases[] = {
      {{"Computer-NetworkInfo.csv"}, "Computer-NetworkInfo"},
      {{"BusinessService.csv", "Computer.csv"}, "Computer"},
      {{"BusinessService-ComputerKeys.csv"}, "BusinessService-ComputerKeys"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string in = "in" + std::to_string(i), out = "out" + std::to_string(i++);
    inputs(in);
    for (const std::string& f : c.removed) std::filesystem::remove(work / in + "/" + f);
    RunResult r = convert(in, out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "An error occurred: the following errors were encountered in the source that must "
              "be resolved:\n- The file '" +
                  c.named +
                  "' could not be found. Even if there is no data for that file, the file still "
                  "needs to exist\n");
    EXPECT_EQ(folderNames(work / out), std::vector<std::string>{}) << c.named;
  }
}

// One small estate that exercises the mapping rules at once.
TEST_F(ConvertE2e, FilledInventoryMapsKeysChildrenAndIntegers) {
  inputs("in",
         {
             // A spreadsheet export: byte-order mark, CRLF, quoted commas and quotes.
             {"Computer.csv",
              "\xEF\xBB\xBF" + kHeaders.at("Computer.csv").substr(0, kHeaders.at("Computer.csv").size() - 1) +
                  "\r\n"
                  "M1,\"ws-01, Gebäude 2\",corp,,,,,+5,4294967296,,2024-03-01T10:00:00+01:00,,,"
                  "4294967296,12abc,\"Notebook \"\"14\"\"\",,-3,,,\r\n"
                  "M2,srv-a,,,,,,,,,2024-03-01T10:00:00Z,,,,,,,,,,\r\n"
                  "M2,srv-a-dup,,,,,,,,,2024-03-02T10:00:00Z,,,,,,,,,,\r\n"},
             rows("Computer-Processors.csv",
                  "m1,Xeon,2000,8,16,Intel\n"
                  "M1,Xeon,x,,16,Intel\n"
                  "M9,Orphan CPU,1000,1,1,\n"),
             rows("Computer-NetworkInfo.csv", "M1,aa:bb,10.0.0.1,\n"),
             rows("Computer-VirtualizationInfo.csv", "M1,ESX-1\nM2,ESX-2\nm2,ESX-3\n"),
             rows("InstallerEvidence-Items.csv",
                  "M1,\"Zoom Workplace, 64-bit\",5.17,Zoom,MSI,,2023-01-02T08:00:00Z,,\n"
                  "m1,会計ソフト,1,弥生株式会社,MSI,,2023-05-06T07:08:09+09:00,,\n"),
             rows("OsEvidence-Items.csv", "M1,Microsoft,Windows 11,,,10.0\n"),
             rows("BusinessService.csv", "BS-1,Payroll\nBS-2,Mail <&>\n"),
             rows("BusinessService-ComputerKeys.csv", "bs-1,M1\nBS-1,M2\n"),
         });
  RunResult r = convert("in", "out");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  const std::string computers = read("out/Computer.jsonl");
  EXPECT_EQ(lines(computers).size(), 4u);  // M1, M2 twice, the orphan M9
  std::string m1 = lineWith(computers, "\"key\":\"M1\"");
  EXPECT_THAT(m1, StartsWith("{\"resource_type\":\"Computer\",\"computer\":{\"machine_id\":\"M1\","
                             "\"name\":\"ws-01, Gebäude 2\",\"domain\":\"corp\","));
  EXPECT_THAT(m1, HasSubstr("\"number_of_processors\":5,\"total_memory\":4294967296,"));
  EXPECT_THAT(m1, Not(HasSubstr("hdd_count")));        // beyond 32 bits
  EXPECT_THAT(m1, Not(HasSubstr("hdd_total_space")));  // 12abc
  EXPECT_THAT(m1, HasSubstr("\"display_adapter_count\":-3"));
  EXPECT_THAT(m1, HasSubstr("\"chassis_type\":\"Notebook \\\"14\\\"\""));
  EXPECT_THAT(m1, HasSubstr("\"manufacturer\":\"\""));  // empty text cell: present
  // Both processor rows, whatever the case of their key; the unconvertible speed stays 0.
  EXPECT_THAT(m1, HasSubstr("\"clock_speed_max\":2000"));
  EXPECT_THAT(m1, HasSubstr("\"clock_speed_max\":0"));
  EXPECT_THAT(m1, HasSubstr("\"host_identifying_number\":\"ESX-1\""));
  EXPECT_THAT(m1, HasSubstr("\"ipv4_address\":\"10.0.0.1\""));

  // Two parent rows give two lines; two virtualisation rows give none.
  for (const std::string& l : lines(computers)) {
    if (l.find("\"key\":\"M2\"") == std::string::npos) continue;
    EXPECT_THAT(l, Not(HasSubstr("virtualization_info"))) << l;
    EXPECT_THAT(l, HasSubstr("\"name\":\"srv-a"));
  }
  // A key only in a child file: the key, the machine id and the children, nothing else.
  std::string m9 = lineWith(computers, "\"key\":\"M9\"");
  EXPECT_THAT(m9, StartsWith("{\"resource_type\":\"Computer\",\"computer\":{\"machine_id\":\"M9\","
                             "\"processors\":[{\"name\":\"Orphan CPU\""));
  EXPECT_THAT(m9, Not(HasSubstr("\"name\":\"srv")));

  const std::string evidence = read("out/InstallerEvidence.jsonl");
  EXPECT_EQ(lines(evidence).size(), 1u);
  EXPECT_THAT(evidence, HasSubstr("\"title\":\"Zoom Workplace, 64-bit\""));
  EXPECT_THAT(evidence, HasSubstr("\"title\":\"会計ソフト\""));
  EXPECT_EQ(lines(read("out/OsEvidence.jsonl")).size(), 1u);

  const std::string services = read("out/BusinessService.jsonl");
  EXPECT_THAT(lineWith(services, "\"key\":\"BS-1\""),
              HasSubstr("\"computer_keys\":[\"M1\",\"M2\"]"));
  // No key rows: null; package lines keep HTML characters as they are.
  std::string bs2 = lineWith(services, "\"key\":\"BS-2\"");
  EXPECT_THAT(bs2, HasSubstr("\"computer_keys\":null"));
  EXPECT_THAT(bs2, HasSubstr("\"name\":\"Mail <&>\""));
}

TEST_F(ConvertE2e, BadDatesFailWithTheReportAfterWritingEveryRecord) {
  // The template's type row left in Computer.csv becomes a computer named "string"; a bad
  // install date fails the evidence. No manifest is written.
  std::string typeRow;
  for (int i = 0; i < 21; ++i) typeRow += std::string(i ? "," : "") + "string";
  inputs("in", {rows("Computer.csv", typeRow + "\nM1,,,,,,,,,,2024-13-01T00:00:00Z,,,,,,,,,,\n"),
                rows("InstallerEvidence-Items.csv",
                     "M1,A,1,V,MSI,,2024-01-02T08:00:00Z,,\n"
                     "M1,B,1,V,MSI,,02.01.2024,,\n")});
  RunResult r = convert("in", "out");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, StartsWith("An error occurred: Validation of "));
  EXPECT_THAT(r.out, AnyOf(HasSubstr("Root Source=Computer.csv,line=2:"),
                           HasSubstr("InstallerEvidence-Items.csv,line=3:")));
  EXPECT_THAT(r.out, HasSubstr("encountered errors that must be resolved:\n"));
  EXPECT_FALSE(std::filesystem::exists(work / "out/manifest.json"));

  // The report quotes the bad value.
  if (r.out.find("InstallerEvidence-Items.csv,line=3") != std::string::npos) {
    EXPECT_THAT(r.out, HasSubstr("02.01.2024"));
  }
}

TEST_F(ConvertE2e, ABadInstallDateStillLeavesTheEvidenceFileComplete) {
  // Thousands of computers, so that many evidence records are still on their way to the sink
  // when validation ends with the report; the report must not cut the file short. The bad date
  // is on the last computer, the last record validated. Folder and archive alike.
  constexpr int kComputers = 4000;
  std::string computers, evidence;
  for (int i = 0; i < kComputers; ++i) {
    std::string id = "M" + std::to_string(100000 + i);
    computers += id + ",,,,,,,,,,2024-01-01T00:00:00Z,,,,,,,,,,\n";
    evidence += id + ",App,1,V,MSI,," +
                (i == kComputers - 1 ? std::string("02.01.2024") : "2024-01-02T08:00:00Z") +
                ",,\n";
  }
  inputs("in", {rows("Computer.csv", computers), rows("InstallerEvidence-Items.csv", evidence)});
  for (const std::string out : {"out", "out.zip"}) {
    SCOPED_TRACE(out);
    RunResult r = convert("in", out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, HasSubstr("InstallerEvidence-Items.csv,line=" +
                                 std::to_string(kComputers + 1) + ":"));
    std::string text;
    if (out == "out") {
      text = read("out/InstallerEvidence.jsonl");
      EXPECT_FALSE(std::filesystem::exists(work / "out/manifest.json"));
    } else {
      text = python(
          "import zipfile, sys\n"
          "z = zipfile.ZipFile('out.zip')\n"
          "assert 'manifest.json' not in z.namelist(), z.namelist()\n"
          "sys.stdout.write(z.read('InstallerEvidence.jsonl').decode())\n");
    }
    EXPECT_EQ(lines(text).size(), static_cast<std::size_t>(kComputers));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kComputers);
    EXPECT_THAT(text, HasSubstr("\"install_date\":\"02.01.2024\""));  // the bad item too
  }
}

TEST_F(ConvertE2e, EachBadInputFailsOnItsOwn) {
  struct Case {
    std::string name;
    std::pair<std::string, std::string> file;
    std::string message;
  };
  const Case cases[] = {
      {"date in Computer.csv", rows("Computer.csv", "M1,,,,,,,,,,yesterday,,,,,,,,,,\n"),
       "Validation of Computer.csv, Computer-Processors.csv, Computer-NetworkInfo.csv, "
       "Computer-VirtualizationInfo.csv encountered errors that must be resolved:\n"
       "Root Source=Computer.csv,line=2:"},
      {"install date",
       rows("InstallerEvidence-Items.csv", "M1,A,1,V,MSI,,2024-02-30T08:00:00Z,,\n"),
       "Validation of InstallerEvidence-Items.csv encountered errors that must be resolved:\n"
       "InstallerEvidence-Items.csv,line=2:"},
      // An empty cell is a present, empty text, and an empty date is no date.
      {"empty install date", rows("InstallerEvidence-Items.csv", "M1,A,1,V,MSI,,,,\n"),
       "InstallerEvidence-Items.csv,line=2:body.install_date must be formatted as a date-time "
       "but got value \"\""},
      {"list column", {"Computer.csv", "MachineID,Name,Processors\nM1,a,b\n"},
       "unsupported destination type: list"},
      {"no val column", {"BusinessService-ComputerKeys.csv", "ID,value\nBS-1,M1\n"},
       "failed to build a mapper for ComputerKeys: expected column 'val' in "
       "BusinessService-ComputerKeys.csv"},
      {"no key column", {"Computer-Processors.csv", "Name,CoreCount\nXeon,4\n"}, "MachineID"},
      {"empty file", {"OsEvidence-Items.csv", ""}, "Error reading zip member: '"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string in = "in" + std::to_string(i), out = "out" + std::to_string(i++);
    inputs(in, {c.file});
    RunResult r = convert(in, out);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_THAT(r.out, StartsWith("An error occurred: ")) << c.name;
    EXPECT_THAT(r.out, HasSubstr(c.message)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(work / out + "/manifest.json")) << c.name;
  }
}

TEST_F(ConvertE2e, CaseInsensitiveKeyHeaderStillSortsJoinsAndKeys) {
  inputs("in", {{"Computer.csv", "machineid,Name\nM1,ws\n"},
                rows("Computer-Processors.csv", "m1,Xeon,1,1,1,I\n")});
  RunResult r = convert("in", "out");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string line = lineWith(read("out/Computer.jsonl"), "\"key\":\"M1\"");
  // The column is not the field MachineID, so the machine id is empty, but the rows meet.
  EXPECT_THAT(line, HasSubstr("\"machine_id\":\"\""));
  EXPECT_THAT(line, HasSubstr("\"name\":\"ws\""));
  EXPECT_THAT(line, HasSubstr("\"name\":\"Xeon\""));
}

// Input archive made by Info-ZIP zip, package written as a .zip and checked with zipfile and
// unzip -t; entries in the archive's order with manifest.json last.
TEST_F(ConvertE2e, ZipInZipOut) {
  if (Shell("command -v zip unzip >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "no zip";
  // An empty date cell is a present, empty date, which the checks refuse: leave none.
  inputs("src", {rows("Computer.csv", "M1,ws,,,,,,,,,2024-01-01T00:00:00Z,,,,,,,,,,\n"),
                 rows("InstallerEvidence-Items.csv", "M1,A,1,V,MSI,,2024-01-01T00:00:00Z,,\n"),
                 rows("BusinessService.csv", "BS-1,Payroll\n")});
  WriteFile(work / "src/extra.txt", "not part of the inventory");
  ASSERT_EQ(Shell("cd " + (work / "src") + " && zip -q -X ../in.zip *.csv extra.txt && "
                  "cd .. && unzip -l in.zip >/dev/null && echo ok"),
            "ok\n");
  std::filesystem::create_directories(work / "pkg");
  RunResult r = convert("in.zip", "pkg/out.ZIP");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Successfully converted source files into pkg/out.ZIP\n");
  EXPECT_THAT(Shell("unzip -t " + (work / "pkg/out.ZIP")), HasSubstr("No errors detected"));
  EXPECT_EQ(python(R"py(
import zipfile, json
z = zipfile.ZipFile("pkg/out.ZIP")
names = z.namelist()
assert sorted(names[:4]) == ["BusinessService.jsonl", "Computer.jsonl",
    "InstallerEvidence.jsonl", "OsEvidence.jsonl"], names
assert names[4:] == ["manifest.json"], names
assert z.testzip() is None
m = json.loads(z.read("manifest.json"))
assert m["metadata"]["organization_id"] == 5 and m["metadata"]["data_source_caption"] == "Lab"
assert sorted(s["file"] for s in m["sources"]) == sorted(names[:4])
c = z.read("Computer.jsonl").decode()
assert c.count("\n") == 1 and '"key":"M1"' in c, c
assert z.read("OsEvidence.jsonl") == b""
print("ok")
)py"),
            "ok\n");
}

// CSV written by Python's csv module: every cell quoted, embedded line breaks and quotes.
TEST_F(ConvertE2e, PythonCsvWithQuotingAndEmbeddedNewlines) {
  inputs("in");
  ASSERT_EQ(python(R"py(
import csv
with open("in/InstallerEvidence-Items.csv", "w", newline="", encoding="utf-8") as f:
    w = csv.writer(f, quoting=csv.QUOTE_ALL)
    w.writerow(["MachineID","Title","Version","Manufacturer","Source","ProductCode","InstallDate",
                "InstalledID","SoftwareID"])
    w.writerow(["M1", "Line one\nline two", "1.0", 'Vendor "Quoted", Inc.', "MSI", "",
                "2023-12-31T23:59:59Z", "", ""])
    w.writerow(["M1", "Zweite\r\nZeile", "2", "Ä & Ö", "MSI", "", "2024-01-01T00:00:00-05:30",
                "", ""])
print("ok")
)py"),
            "ok\n");
  RunResult r = convert("in", "out");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string ie = read("out/InstallerEvidence.jsonl");
  EXPECT_EQ(lines(ie).size(), 1u);
  EXPECT_THAT(ie, HasSubstr("\"title\":\"Line one\\nline two\""));
  EXPECT_THAT(ie, HasSubstr("\"manufacturer\":\"Vendor \\\"Quoted\\\", Inc.\""));
  // The reader turns a CRLF inside a quoted cell into a line feed.
  EXPECT_THAT(ie, HasSubstr("\"title\":\"Zweite\\nZeile\""));
  EXPECT_THAT(ie, HasSubstr("\"manufacturer\":\"Ä & Ö\""));
}

// The bundled example converts, and the package's content never varies between runs.
TEST_F(ConvertE2e, BundledExampleConvertsToTheSameContentEveryTime) {
  const std::string example = std::string(TALLY_SOURCE_DIR) + "/examples/inventory";
  std::map<std::string, std::multiset<std::string>> first;
  for (int run = 0; run < 3; ++run) {
    const std::string out = "out" + std::to_string(run);
    RunResult r = convert(example, out);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string& f : kOutputs) {
      std::multiset<std::string> got = lines(read(out + "/" + f));
      if (run == 0) {
        first[f] = got;
        EXPECT_FALSE(got.empty()) << f;
      } else {
        EXPECT_EQ(got, first[f]) << f << " differs in run " << run;
      }
    }
  }
  EXPECT_EQ(first["Computer.jsonl"].size(), 36u);
  EXPECT_EQ(first["InstallerEvidence.jsonl"].size(), 36u);
  EXPECT_EQ(first["OsEvidence.jsonl"].size(), 36u);
  EXPECT_EQ(first["BusinessService.jsonl"].size(), 6u);
  // Every line is a JSON object with a key, checked by an independent parser.
  EXPECT_EQ(python(R"py(
import json
for f in ["Computer", "InstallerEvidence", "OsEvidence", "BusinessService"]:
    for line in open("out0/%s.jsonl" % f, encoding="utf-8"):
        rec = json.loads(line)
        assert rec["key"] and rec["event_type"] == "update", rec
print("ok")
)py"),
            "ok\n");
}

}  // namespace
}  // namespace tally::e2e
