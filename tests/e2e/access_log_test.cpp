// The access log end to end: real programs read a protected file through
// its link, and cofrix log tells who was allowed, how, and who was not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class AccessLogEndToEnd : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    ASSERT_EQ(cofrix({"config", "--unlock-for", "10m"}).code, 0);
    file = home + "/token.txt";
    writeFile(file, "SECRET\n");
    startService();
    auto encrypted = cofrix({"encrypt", file});
    ASSERT_EQ(encrypted.code, 0) << encrypted.err;
    // A new service remembers no authorization of the encryption's.
    stopService();
    startService();
    logPath = home + "/.config/cofrix/access.log";
  }

  // The stored records, once there are `n`.
  std::vector<nlohmann::json> records(size_t n) {
    std::vector<std::string> lines;
    EXPECT_TRUE(testing::eventuallyPolled([&] {
      lines = linesOf(cofrix({"log", "--json", "-n", "0"}).out);
      return lines.size() >= n;
    })) << lines.size();
    std::vector<nlohmann::json> out;
    for (const auto& l : lines) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  bool read(const std::vector<std::string>& argv) {
    auto r = testing::run(argv, "", home + "/shown");
    return r.exitCode == 0 && readFile(home + "/shown") == "SECRET\n";
  }

  std::string file, logPath;
};

TEST_F(AccessLogEndToEnd, TellsWhichProgramReadWhatAndHowItWasDecided) {
  writeFile(home + "/cancel", "");
  EXPECT_FALSE(read({"/usr/bin/cat", file}));
  fs::remove(home + "/cancel");
  EXPECT_TRUE(read({"/usr/bin/cat", file}));
  EXPECT_TRUE(read(
      {"/usr/bin/python3", "-c", "import sys; sys.stdout.write(open(sys.argv[1]).read())", file}));
  const std::string editor = home + "/reading-editor";
  writeFile(editor, "#!/bin/sh\nfor last; do :; done\n/usr/bin/cat \"$last\" >/dev/null\n");
  fs::permissions(editor, fs::perms::owner_all);
  auto edited = cofrix({"edit", "--vim", editor, file});
  ASSERT_EQ(edited.code, 0) << edited.err;

  // The encryption's own record first, then these five.
  const auto all = records(6);
  ASSERT_EQ(all.size(), 6u);
  const std::vector<nlohmann::json> got(all.end() - 5, all.end());
  struct Want {
    const char *decision, *operation, *program;
  } want[] = {{"cancelled", "read", "cat"},
              {"prompted-granted", "read", "cat"},
              // Another program, and another access, each ask.
              {"prompted-granted", "read", "python3"},
              {"prompted-granted", "edit", "cofrix"},
              {"edit-session", "read", "cat"}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(got[i].dump());
    EXPECT_EQ(got[i]["decision"], want[i].decision);
    EXPECT_EQ(got[i]["operation"], want[i].operation);
    EXPECT_EQ(got[i]["path"], file);
    EXPECT_TRUE(fs::path(got[i]["program"].get<std::string>())
                    .filename()
                    .string()
                    .starts_with(want[i].program));
    EXPECT_GT(got[i]["pid"].get<uint32_t>(), 0u);
  }
  // Inside the session the reader is the editor's child.
  EXPECT_EQ(got[4]["parent"], fs::canonical("/bin/sh").string());

  // The table: newest last, one line per record under a header.
  auto table = cofrix({"log"});
  ASSERT_EQ(table.code, 0) << table.err;
  auto rows = linesOf(table.out);
  ASSERT_EQ(rows.size(), 7u) << table.out;
  EXPECT_TRUE(rows[0].starts_with("TIME")) << rows[0];
  EXPECT_NE(rows[6].find("edit-session"), std::string::npos) << rows[6];
  EXPECT_TRUE(rows[6].ends_with(file)) << rows[6];

  struct Filter {
    std::vector<std::string> args;
    size_t count;
  } filters[] = {
      {{"--refused"}, 1},     {{"--program", "cat"}, 3}, {{"--program", "/usr/bin/cat"}, 3},
      {{"--path", home}, 6},  {{"--path", file}, 6},     {{"--path", file + ".bak"}, 0},
      {{"--since", "1h"}, 6}, {{"-n", "2"}, 2}};
  for (const Filter& f : filters) {
    std::vector<std::string> args{"log", "--json"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    auto r = cofrix(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(linesOf(r.out).size(), f.count) << f.args[0] << "\n" << r.out;
  }
  EXPECT_EQ(nlohmann::json::parse(cofrix({"log", "--json", "--refused"}).out), all[1]);
  EXPECT_EQ(cofrix({"log", "--path", file + ".bak"}).out, "No matching access records.\n");

  // As stored: the JSON lines are the file's lines.
  EXPECT_EQ(cofrix({"log", "--json", "-n", "0"}).out, readFile(logPath));
  struct stat st {};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_NE(
      cofrix({"status"})
          .out.find("\n1 refused authorization in the last 24 h \u2014 cofrix log --refused\n"),
      std::string::npos);
}

// A copy of cat named ssh is no ssh: the table shows each program's whole
// path and its parent's, and --program finds a name's program by PATH.
TEST_F(AccessLogEndToEnd, TheTableAndFiltersNameProgramsByTheirWholePath) {
  const std::string fakeSsh = home + "/bin/ssh";
  fs::create_directories(home + "/bin");
  fs::copy_file("/usr/bin/cat", fakeSsh);
  fs::permissions(fakeSsh, fs::perms::owner_all);
  // Started by a shell, so that the parent is a program of its own.
  EXPECT_TRUE(read({"/bin/sh", "-c", "\"$0\" \"$1\"; exit $?", fakeSsh, file}));
  EXPECT_TRUE(read({"/usr/bin/vim", "-u", "NONE", "-i", "NONE", "-n", "-es", "-c", "%p", "-c",
                    "qa!", file}));
  records(3);
  const std::string vim = fs::canonical("/usr/bin/vim").string();
  const std::string shell = fs::canonical("/bin/sh").string();

  auto table = cofrix({"log"});
  ASSERT_EQ(table.code, 0) << table.err;
  const auto rows = linesOf(table.out);
  ASSERT_GE(rows.size(), 4u) << table.out;
  EXPECT_NE(rows[0].find("PROGRAM"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("PARENT"), std::string::npos) << rows[0];
  EXPECT_NE(rows[2].find(" " + fakeSsh + " "), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find(" " + shell + " "), std::string::npos) << rows[2];
  EXPECT_NE(rows.back().find(" " + vim + " "), std::string::npos) << rows.back();

  struct Filter {
    std::vector<std::string> args;
    size_t count;
  } filters[] = {
      {{"--program", "ssh"}, 0},    // the real ssh never read it
      {{"--program", "cat"}, 0},    // nor did cat under its own name
      {{"--program", fakeSsh}, 1},  // the copy, by its path
      {{"--program", "vim"}, rows.size() - 3},
      {{"--program", vim}, rows.size() - 3},
      {{"--since", "1d"}, rows.size() - 1},
      {{"--since", "2w"}, rows.size() - 1},
      {{"--since", "2000-01-01"}, rows.size() - 1},
      {{"--since", "2200-01-01 00:00"}, 0},
      {{"--decision", "restored,deleted"}, 0},
      {{"--decision", "prompted-granted,remembered"}, rows.size() - 1},
  };
  for (const Filter& f : filters) {
    std::vector<std::string> args{"log", "--json"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    auto r = cofrix(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(linesOf(r.out).size(), f.count) << f.args[0] << " " << f.args[1] << "\n" << r.out;
  }
  auto unknown = cofrix({"log", "--program", "no-such-program-anywhere"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("no such program on PATH"), std::string::npos) << unknown.err;
}

// A passphrase mistyped and then typed right is one granted request, not a
// refusal; only requests that ended refused count.
TEST_F(AccessLogEndToEnd, StatusCountsOnlyRequestsThatEndedRefused) {
  writeFile(home + "/passphrase", "mistyped");
  writeFile(home + "/on-prompt", "#!/bin/sh\n[ -e '" + home + "/asked' ] && printf '%s' '" +
                                     kPassphrase + "' > '" + home + "/passphrase'\ntouch '" +
                                     home + "/asked'\n");
  fs::permissions(home + "/on-prompt", fs::perms::owner_all);
  EXPECT_TRUE(read({"/usr/bin/cat", file}));
  const auto all = records(3);
  EXPECT_EQ(all[1]["decision"], "wrong-passphrase");
  EXPECT_EQ(all[2]["decision"], "prompted-granted");
  EXPECT_EQ(linesOf(cofrix({"log", "--json", "--refused"}).out).size(), 1u);
  EXPECT_EQ(cofrix({"status"}).out.find("refused"), std::string::npos);
}

TEST_F(AccessLogEndToEnd, DamagedAndHostileLinesNeitherStopNorDriveTheTable) {
  ASSERT_TRUE(read({"/usr/bin/cat", file}));
  records(2);
  std::string text = readFile(logPath);
  text += "{\"time\": broken\n";
  text +=
      R"({"time":"2026-12-17T10:00:00Z","decision":"prompted-refused","operation":"read",)"
      R"("path":"/tmp/\u001b[2J\u0007bell","pid":1,"program":"/usr/bin/x\nforged","parentPid":0,"parent":""})"
      "\n";
  writeFile(logPath, text);
  auto r = cofrix({"log", "-n", "0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "1 unreadable record skipped\n");
  EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("/tmp/\x1b[2J\abell")"), std::string::npos) << r.out;
  EXPECT_EQ(linesOf(r.out).size(), 4u) << r.out;

  // A log that is not there is an empty one.
  auto none = cofrix({"log", "--config", home + "/elsewhere/config.json"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "No access records.\n");
  EXPECT_EQ(none.err, "");
}

}  // namespace
}  // namespace cofrix
