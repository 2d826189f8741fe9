// Nothing is deleted because of something cofrix did not see happen: a
// protected file moved or deleted by hand, and contents replaced by a save,
// are kept for the retention period, listed, restored and deleted with
// cofrix trash; status names the vault's files that no link leads to.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/saved_index.h"
#include "support/serving_home.h"
#include "vault/metadata.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

class KeptFiles : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    docs = home + "/docs";
    fs::create_directory(docs);
    cheapenPassphrase();
  }

  std::string serviceLog() const { return readFile(home + "/service.log"); }
  std::string accessLog() const { return readFile(home + "/.config/cofrix/access.log"); }

  void protect(const std::string& file, const std::string& contents) {
    writeFile(file, contents);
    auto r = cofrix({"encrypt", file});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Once the service has marked the link of `hostPath` missing.
  bool markedMissing(const std::string& hostPath) {
    return eventuallyPolled([&] {
      auto index = vault::readMetadata(vault);
      if (!index) return false;
      auto state = index->linkStates.find("files" + hostPath);
      return state != index->linkStates.end() && state->second.missingSince != 0;
    });
  }

  // What became of the encrypted data of `hostPath` as the access log
  // tells it, once it tells `want`: its records other than openings, a
  // repeat told once.
  std::vector<std::string> becameOf(const std::string& hostPath,
                                    const std::vector<std::string>& want) {
    static const std::set<std::string> kinds = {"link-missing", "retention-ended", "version-kept",
                                                "reprotected",  "restored",        "deleted"};
    std::vector<std::string> told;
    eventuallyPolled([&] {
      told.clear();
      std::istringstream in(accessLog());
      for (std::string line; std::getline(in, line);) {
        const auto record = nlohmann::json::parse(line);
        const std::string decision = record["decision"];
        if (record["path"] != hostPath || !kinds.contains(decision)) continue;
        if (told.empty() || told.back() != decision) told.push_back(decision);
      }
      return told == want;
    });
    return told;
  }

  // `cofrix args...` on a terminal of its own, answering its confirmation
  // with `typed`; its exit code.
  std::string onTerminal(std::vector<std::string> args, const std::string& typed) {
    auto terminal = testing::cofrixOnTerminal(std::move(args));
    testing::TerminalChild& child = *terminal;
    EXPECT_TRUE(child.waitForOutput("Type DELETE to continue: ")) << child.output();
    child.type(typed + "\n");
    return child.result(std::chrono::seconds(60)).value_or("none");
  }

  std::string docs;
};

TEST_F(KeptFiles, AMovedProtectedFileKeepsItsDataAndEncryptAdoptsIt) {
  startService();
  const std::string proj = docs + "/projc", archive = docs + "/archive";
  fs::create_directory(proj);
  fs::create_directory(archive);
  protect(proj + "/secret.txt", "SECRET=x\n");
  protect(proj + "/token", "token\n");

  fs::rename(proj + "/secret.txt", archive + "/secret.txt");
  fs::rename(proj + "/token", proj + "/token.old");
  ASSERT_TRUE(markedMissing(proj + "/secret.txt"));
  ASSERT_TRUE(markedMissing(proj + "/token"));
  // Kept in the vault and in the mount: the moved links still read.
  EXPECT_TRUE(fs::exists(stored(proj + "/secret.txt")));
  EXPECT_EQ(readFile(archive + "/secret.txt"), "SECRET=x\n");
  EXPECT_EQ(readFile(proj + "/token.old"), "token\n");
  EXPECT_NE(serviceLog().find("synchronize protected link " + proj +
                              "/secret.txt: the protected link is missing; encrypted data was "
                              "preserved; it is kept until "),
            std::string::npos)
      << serviceLog();
  // Written off the service's threads: it comes a moment later.
  EXPECT_TRUE(eventuallyPolled([&] {
    return accessLog().find("\"decision\":\"link-missing\",\"operation\":\"keep\",\"path\":\"" +
                            proj + "/secret.txt\"") != std::string::npos;
  })) << accessLog();

  for (const auto& [from, to] : {std::pair{proj + "/secret.txt", archive + "/secret.txt"},
                                 std::pair{proj + "/token", proj + "/token.old"}}) {
    auto adopted = cofrix({"encrypt", to});
    ASSERT_EQ(adopted.code, 0) << adopted.err;
    EXPECT_EQ(adopted.out, "Moved protected file " + from + " to " + to + "\nProtected by " +
                               mounted(to) + "\n");
    EXPECT_EQ(fs::read_symlink(to), mounted(to));
    EXPECT_FALSE(fs::exists(stored(from)));
  }
  EXPECT_EQ(decryptStored(stored(archive + "/secret.txt")), "SECRET=x\n");

  // Moved and adopted at once, before the service has even looked.
  fs::create_directory(docs + "/b");
  fs::rename(archive + "/secret.txt", docs + "/b/secret.txt");
  auto atOnce = cofrix({"encrypt", docs + "/b/secret.txt"});
  ASSERT_EQ(atOnce.code, 0) << atOnce.err;
  EXPECT_EQ(decryptStored(stored(docs + "/b/secret.txt")), "SECRET=x\n");
}

TEST_F(KeptFiles, ADeletedLinkIsKeptListedRestoredAndDeletedForGood) {
  startService();
  const std::string f = docs + "/.netrc";
  protect(f, "machine x password y\n");
  fs::remove(f);
  ASSERT_TRUE(markedMissing(f));
  EXPECT_TRUE(fs::exists(stored(f)));

  auto listed = cofrix({"trash"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("missing link     " + f), std::string::npos) << listed.out;
  auto status = cofrix({"status"});
  EXPECT_NE(status.out.find("Attention:   " + f + ": the protected link is missing; the encrypted "
                                                  "file is kept until "),
            std::string::npos)
      << status.out;
  EXPECT_NE(cofrix({"doctor"}).out.find("cofrix trash restore " + f), std::string::npos);

  // Back at its path, then at another one.
  auto restored = cofrix({"trash", "restore", f});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(fs::read_symlink(f), mounted(f));
  EXPECT_EQ(readFile(f), "machine x password y\n");
  fs::remove(f);
  ASSERT_TRUE(markedMissing(f));
  const std::string elsewhere = docs + "/old/netrc";
  ASSERT_EQ(cofrix({"trash", "restore", f, elsewhere}).code, 0);
  EXPECT_EQ(fs::read_symlink(elsewhere), mounted(elsewhere));
  EXPECT_EQ(readFile(elsewhere), "machine x password y\n");
  EXPECT_FALSE(fs::exists(stored(f)));

  // Deleted for good only when the user types it on the terminal.
  fs::remove(elsewhere);
  ASSERT_TRUE(markedMissing(elsewhere));
  EXPECT_EQ(onTerminal({"trash", "delete", elsewhere}, "no"), "1");
  EXPECT_TRUE(fs::exists(stored(elsewhere)));
  ASSERT_EQ(onTerminal({"trash", "delete", elsewhere}, "DELETE"), "0");
  EXPECT_FALSE(fs::exists(stored(elsewhere)));
  EXPECT_TRUE(eventuallyPolled([&] {
    return testing::savedIndex(vault).find("/old/netrc") == std::string::npos;
  })) << testing::savedIndex(vault);
  EXPECT_EQ(cofrix({"trash"}).out, "Nothing is kept\n");

  // The access log tells each step, the restore to another path at that path.
  using Told = std::vector<std::string>;
  const Told atF{"link-missing", "restored", "link-missing"};
  EXPECT_EQ(becameOf(f, atF), atF);
  const Told atElsewhere{"restored", "link-missing", "deleted"};
  EXPECT_EQ(becameOf(elsewhere, atElsewhere), atElsewhere);
  EXPECT_NE(accessLog().find(R"("decision":"deleted","operation":"delete","path":")" + elsewhere +
                             R"(","pid":)"),
            std::string::npos)
      << accessLog();
}

// The link's directory is a mount that is not there when the service starts:
// the empty directory under it is not where the link was seen.
TEST_F(KeptFiles, ALinkOnADriveNotMountedAtStartKeepsItsData) {
  ASSERT_EQ(cofrix({"config", "--retention", "0"}).code, 0);
  startService();
  const std::string source = docs + "/drive-contents", drive = docs + "/drive";
  fs::create_directory(source);
  fs::create_directory(drive);
  ASSERT_EQ(::mount(source.c_str(), drive.c_str(), nullptr, MS_BIND, nullptr), 0);
  protect(drive + "/creds", "drive secret");
  ASSERT_EQ(stopService(), 0);
  ASSERT_EQ(::umount(drive.c_str()), 0);

  startService();
  // A link deleted meanwhile shows that a pass went by (no retention: it goes).
  const std::string witness = docs + "/witness";
  protect(witness, "w");
  fs::remove(witness);
  ASSERT_TRUE(eventuallyPolled([&] { return !fs::exists(stored(witness)); }));
  EXPECT_TRUE(fs::exists(stored(drive + "/creds")));
  EXPECT_NE(serviceLog().find("synchronize protected link " + drive +
                              "/creds: the protected link is missing from a directory that is "
                              "not the one it was seen in"),
            std::string::npos)
      << serviceLog();

  ASSERT_EQ(::mount(source.c_str(), drive.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(readFile(drive + "/creds"), "drive secret");
  ASSERT_EQ(::umount(drive.c_str()), 0);
}

TEST_F(KeptFiles, ASaveWithABackupKeepsTheEarlierVersionRestorable) {
  ASSERT_EQ(cofrix({"config", "--reprotect", "on"}).code, 0);
  startService();
  const std::string p = docs + "/P";
  protect(p, "version=a\n");
  ASSERT_EQ(testing::run({"/usr/bin/sed", "-i.bak", "s/a/b/", p}).exitCode, 0);
  // The service encrypts the save and keeps what it replaced.
  ASSERT_TRUE(eventuallyPolled([&] { return fs::is_symlink(p); }));
  EXPECT_EQ(readFile(p), "version=b\n");
  EXPECT_EQ(readFile(p + ".bak"), "version=b\n") << "the backup is a link to the same file";

  auto index = vault::readMetadata(vault);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->kept.size(), 1u);
  const std::string id = index->kept.begin()->first;
  auto listed = cofrix({"trash"});
  EXPECT_NE(listed.out.find(id + "  "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("earlier version  " + p + " (replaced "), std::string::npos) << listed.out;

  // Not over the protected file itself.
  auto refused = cofrix({"trash", "restore", id});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find(p + " already exists"), std::string::npos) << refused.err;
  auto restored = cofrix({"trash", "restore", p, p + ".a"});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(readFile(p + ".a"), "version=a\n");
  EXPECT_EQ(fs::read_symlink(p + ".a"), mounted(p + ".a"));
  EXPECT_EQ(cofrix({"trash"}).out, "Nothing is kept\n");

  // encrypt over a saved-over link keeps its earlier version too.
  ASSERT_EQ(cofrix({"config", "--reprotect", "off"}).code, 0);
  ASSERT_EQ(stopService(), 0);
  startService();
  ASSERT_EQ(testing::run({"/usr/bin/sed", "-i", "s/b/c/", p}).exitCode, 0);
  auto encrypted = cofrix({"encrypt", p});
  ASSERT_EQ(encrypted.code, 0) << encrypted.err;
  EXPECT_NE(encrypted.out.find("the earlier encrypted version is kept (\"cofrix trash\" lists it)"),
            std::string::npos)
      << encrypted.out;
  auto again = vault::readMetadata(vault);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->kept.size(), 1u);
  ASSERT_EQ(cofrix({"trash", "restore", again->kept.begin()->first, p + ".b"}).code, 0);
  EXPECT_EQ(readFile(p + ".b"), "version=b\n");
  EXPECT_EQ(readFile(p), "version=c\n");

  // Deleted for good from the kept versions.
  ASSERT_EQ(testing::run({"/usr/bin/sed", "-i", "s/c/d/", p}).exitCode, 0);
  ASSERT_EQ(cofrix({"encrypt", p}).code, 0);
  ASSERT_EQ(onTerminal({"trash", "delete", p}, "DELETE"), "0");
  EXPECT_EQ(cofrix({"trash"}).out, "Nothing is kept\n");

  // The access log tells what became of each version, and where.
  using Told = std::vector<std::string>;
  const Told atP{"version-kept", "reprotected", "version-kept", "deleted"};
  EXPECT_EQ(becameOf(p, atP), atP);
  EXPECT_EQ(becameOf(p + ".a", {"restored"}), Told{"restored"});
  EXPECT_EQ(becameOf(p + ".b", {"restored"}), Told{"restored"});
}

TEST_F(KeptFiles, StatusAndDoctorNameStoredFilesThatNoLinkLeadsTo) {
  startService();
  const std::string a = docs + "/a", renamed = docs + "/renamed";
  protect(a, "A");
  protect(docs + "/b", "B");
  // Renamed inside the mount: the link at home no longer leads to it.
  fs::rename(mounted(a), mounted(renamed));
  const std::string advice =
      renamed + ": stored without a protected link; run \"cofrix encrypt " + renamed + "\"";
  auto status = cofrix({"status"});
  EXPECT_NE(status.out.find("Unlinked:    " + advice), std::string::npos) << status.out;
  auto doctor = cofrix({"doctor"});
  EXPECT_NE(doctor.out.find("1 stored file without a link"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find(advice), std::string::npos) << doctor.out;

  ASSERT_EQ(cofrix({"encrypt", renamed}).code, 0);
  EXPECT_EQ(readFile(renamed), "A");
  EXPECT_EQ(cofrix({"status"}).out.find("Unlinked:"), std::string::npos);
}

}  // namespace
}  // namespace cofrix
