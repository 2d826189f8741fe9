// cofrix unprotect end to end: the service run by the lifecycle commands,
// the typed confirmation on a pseudo-terminal, the passphrase through the
// askpass program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/subprocess.h"
#include "support/pty.h"
#include "support/saved_index.h"
#include "support/supervised_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Commands run as a file's owner meets the kernel's permission checks: as
// root, without the capabilities that override file permissions.
std::vector<std::string> asPlainOwner() {
  // The result is put in front of a command's arguments. It is empty for an ordinary user, whom
  // the permission checks already bind. For root, setpriv takes the overriding capabilities out of
  // the bounding set, so that a mode such as 0400 really denies writing to the command under test.
  if (::geteuid() != 0) return {};
  return {"/usr/bin/setpriv", "--inh-caps=-all",
          "--bounding-set=-dac_override,-dac_read_search,-fowner"};
}

// The tests share one pattern: files are made and encrypted under docs, unprotect runs on a
// pseudo-terminal, and then three places are compared: the pathname itself, the encrypted copy in
// the vault, and the state of the service. A case often needs all three, since a plaintext that is
// back says nothing about whether its encrypted copy is gone.
class UnprotectEndToEnd : public testing::SupervisedHome {
 protected:
  void SetUp() override {
    // The base class has to run first, because docs is built from the home it prepares.
    SupervisedHome::SetUp();
    docs = home + "/docs";
    fs::create_directory(docs);
  }

  // Gives the file a known mode and time before encrypting it, so that a test can tell whether
  // they come back with the plaintext. The time is set after the write, which would otherwise move
  // it to now. An ASSERT that fails here leaves only this helper; the test is marked as failed but
  // runs on.
  void protect(const std::string& file, const std::string& bytes) {
    writeFile(file, bytes);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const timespec when[2] = {{1600000000, 5}, {1600000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
    auto r = cofrix({"encrypt", file});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // The code is text so that a command that gives no result within the time limit can be told from
  // one that exits: it then reads "none". The terminal text has \r\n where the program writes \n,
  // because the terminal translates line ends, and the expected texts are written that way.
  struct Outcome {
    std::string code, terminal;
  };
  // `cofrix unprotect args...` on a terminal of its own, answering the
  // confirmation with `answer`.
  Outcome unprotect(std::vector<std::string> args, const std::string& answer,
                    std::vector<std::string> launcher = {}) {
    args.insert(args.begin(), "unprotect");
    auto terminal = testing::cofrixOnTerminal(std::move(args), std::move(launcher));
    testing::TerminalChild& child = *terminal;
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. If the
    // question never appears, the answer is still typed and the outcome still returned, with the
    // output shown in the failure.
    EXPECT_TRUE(child.waitForOutput("Type UNPROTECT to continue: ")) << child.output();
    child.type(answer + "\n");
    auto code = child.result(std::chrono::seconds(120));
    // The awaited byte is in none of the expected texts, so this is a short pause of up to 200 ms
    // in which remaining output can arrive; its result is ignored on purpose.
    child.waitForOutput("\x04", std::chrono::milliseconds(200));  // what is left of the output
    return {code.value_or("none"), child.output()};
  }

  // From now on the askpass also notes each prompt's text; the first one noted.
  void notePrompts() {
    // The script appends, so prompts stay in the order they were asked, one to a line. The
    // passphrase and the home path stand in single quotes in the script and so must not contain
    // one.
    writeFile(home + "/askpass", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + home +
                                     "/asked'\necho '" + kPassphrase + "'\n");
  }
  std::string firstPrompt() {
    const std::string asked = readFile(home + "/asked");
    // If there is no newline, find gives npos and the whole text is returned.
    return asked.substr(0, asked.find('\n'));
  }

  bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // The file must be an absolute path, as its leading slash joins the two parts: /h/docs/a is
  // looked for at VAULT/files/h/docs/a.age.
  std::string stored(const std::string& file) const { return vault + "/files" + file + ".age"; }
  std::string index() const { return testing::savedIndex(vault); }

  std::string docs;
};

TEST_F(UnprotectEndToEnd, OneFileBecomesPlaintextAndTheServiceComesBack) {
  mountOk();
  const std::string a = docs + "/a", b = docs + "/b";
  protect(a, "alpha bytes");
  protect(b, "beta bytes");

  // Switched on only after both files are protected, so that a prompt from mounting or encrypting
  // cannot be taken for the first one of unprotect.
  notePrompts();
  Outcome out = unprotect({a}, "UNPROTECT");
  EXPECT_EQ(out.code, "0") << out.terminal;
  EXPECT_EQ(firstPrompt(), "Authorize converting " + a + " to plaintext by cofrix unprotect");
  EXPECT_TRUE(has(out.terminal,
                  "WARNING: cofrix protection will be permanently removed.\r\n" + a +
                      " will become a regular plaintext file on disk.\r\n"
                      "The cofrix service stops while this runs: programs that have other "
                      "protected files\r\nopen lose them (\"Transport endpoint is not "
                      "connected\") until it is back.\r\n"
                      "After each plaintext is safely written, its encrypted copy will be "
                      "permanently deleted.\r\n"
                      "The plaintext may remain in backups, snapshots, caches, and free disk "
                      "space.\r\nType UNPROTECT to continue: "))
      << out.terminal;
  EXPECT_TRUE(has(out.terminal, "Unprotected " + a + "\r\n")) << out.terminal;
  EXPECT_TRUE(has(out.terminal, a + " is now a regular plaintext file; its encrypted copy was "
                                    "permanently deleted.\r\n"))
      << out.terminal;

  // A protected pathname is a symbolic link into the mount. Reading through it would give the same
  // bytes, so the contents below prove a conversion only once the link is known to be gone.
  ASSERT_FALSE(fs::is_symlink(a));
  EXPECT_EQ(readFile(a), "alpha bytes");
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The mask drops the file type bits, leaving permissions and the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  EXPECT_FALSE(fs::exists(stored(a)));
  // The closing quote ends the match at the full name, so a longer name that begins with /docs/a
  // would not count.
  EXPECT_FALSE(has(index(), "/docs/a\""));
  EXPECT_TRUE(healthy());
  // The other file is still protected, so this read goes through its link and needs the service to
  // be running again.
  EXPECT_EQ(readFile(b), "beta bytes");
}

TEST_F(UnprotectEndToEnd, ReadOnlyFilesAreProtectedReadAndGivenBackUnchanged) {
  mountOk();
  struct File {
    std::string path;
    mode_t mode;
    std::string bytes;
  };
  // Read-only files among writable ones: none may stop the others.
  File files[] = {{docs + "/first", 0640, "first"},
                  {docs + "/key.pem", 0400, "key"},
                  {docs + "/shared", 0444, "shared"},
                  {docs + "/tool", 0555, "tool"},
                  {docs + "/last", 0600, "last"}};
  const timespec when[2] = {{1600000000, 7}, {1600000000, 7}};
  // One command encrypts all five files, with the read-only ones in the middle, so a failure at
  // one of them would show in the exit code or in the files after it.
  std::vector<std::string> args = asPlainOwner();
  args.insert(args.end(), {COFRIX_BINARY, "encrypt"});
  // Mode and time are set after the write: writing would move the time, and the read-only modes
  // are meant for the finished file. It takes the target path separately so that it can also
  // prepare a replacement beside the original.
  auto place = [&](const File& f, const std::string& at) {
    writeFile(at, f.bytes);
    ASSERT_EQ(::chmod(at.c_str(), f.mode), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), when, 0), 0);
  };
  for (const File& f : files) {
    place(f, f.path);
    args.push_back(f.path);
  }
  testing::Ran encrypted = runProgram(args);
  ASSERT_EQ(encrypted.code, 0) << encrypted.err;
  for (const File& f : files) {
    // The link's target is the mount point followed by the whole absolute path, so with mnt as /m
    // the file /h/docs/first leads to /m/h/docs/first.
    EXPECT_EQ(fs::read_symlink(f.path), mnt + f.path);
    EXPECT_EQ(readFile(f.path), f.bytes);
    struct stat st;
    // stat follows the link, so the mode compared here is the one the mount reports for the
    // protected file.
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
  }

  // An edit session begins and ends on a read-only file too.
  const std::string editor = home + "/editor";
  // The empty loop leaves the last argument in $last, whatever options come before it. The script
  // copies that file out and changes nothing, so the session ends without an edit.
  writeFile(editor, "#!/bin/sh\nfor last; do :; done\ncat \"$last\" > '" + home + "/seen'\n");
  fs::permissions(editor, fs::perms::owner_all);
  args = asPlainOwner();
  args.insert(args.end(), {COFRIX_BINARY, "edit", "--vim", editor, files[1].path});
  testing::Ran edited = runProgram(args);
  EXPECT_EQ(edited.code, 0) << edited.err;
  EXPECT_EQ(readFile(home + "/seen"), files[1].bytes);

  // A program's save over a read-only file's link: its contents replace the
  // stored ones.
  File& saved = files[2];
  saved.bytes = "saved again";
  place(saved, saved.path + ".new");
  // rename replaces the link itself and not the file it leads to. The pathname then holds a
  // regular read-only file, which the next encrypt has to take in although an encrypted copy is
  // already stored.
  fs::rename(saved.path + ".new", saved.path);
  args = asPlainOwner();
  args.insert(args.end(), {COFRIX_BINARY, "encrypt", saved.path});
  testing::Ran again = runProgram(args);
  EXPECT_EQ(again.code, 0) << again.err;

  // No path means every protected file. The launcher matters again here: writing back 0400, 0444
  // and 0555 files must work without root's override.
  Outcome out = unprotect({}, "UNPROTECT", asPlainOwner());
  EXPECT_EQ(out.code, "0") << out.terminal;
  for (const File& f : files) {
    ASSERT_FALSE(fs::is_symlink(f.path)) << f.path;
    EXPECT_EQ(readFile(f.path), f.bytes);
    struct stat st;
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
    EXPECT_EQ(st.st_mtim.tv_sec, when[1].tv_sec) << f.path;
    EXPECT_EQ(st.st_mtim.tv_nsec, when[1].tv_nsec) << f.path;
    EXPECT_FALSE(fs::exists(stored(f.path))) << f.path;
  }
}

TEST_F(UnprotectEndToEnd, OnlyTheExactAnswerGoesOn) {
  mountOk();
  const std::string a = docs + "/a";
  protect(a, "kept");
  // The file is checked once after the loop, so one wrong answer among the four that went through
  // would be seen there.
  for (const char* answer : {"unprotect", "", "UNPROTECT!", "yes"}) {
    Outcome out = unprotect({a}, answer);
    EXPECT_EQ(out.code, "1") << answer;
    EXPECT_TRUE(has(out.terminal, "cofrix: authorization cancelled")) << out.terminal;
  }
  EXPECT_TRUE(fs::is_symlink(a));
  EXPECT_TRUE(fs::exists(stored(a)));
  EXPECT_TRUE(healthy());
  // Spaces around the word are accepted, while a different case or an added character is not. This
  // also shows that the cancelled runs left the file convertible.
  EXPECT_EQ(unprotect({a}, "  UNPROTECT  ").code, "0");
  EXPECT_EQ(readFile(a), "kept");
}

TEST_F(UnprotectEndToEnd, EveryFileAndTheServiceStaysStopped) {
  mountOk();
  // The second file lies one directory deeper, which gives the vault a nested directory that has
  // to be cleared away.
  const std::string a = docs + "/a", b = docs + "/sub/b";
  fs::create_directory(docs + "/sub");
  protect(a, "alpha");
  protect(b, "beta");
  notePrompts();
  Outcome out = unprotect({}, "UNPROTECT");
  EXPECT_EQ(out.code, "0") << out.terminal;
  EXPECT_EQ(firstPrompt(),
            "Authorize converting every protected file to plaintext by cofrix unprotect");
  // Both lines are searched for as one text, so they must follow each other directly and in this
  // order.
  EXPECT_TRUE(has(out.terminal, "Unprotected " + a + "\r\nUnprotected " + b + "\r\n"))
      << out.terminal;
  EXPECT_TRUE(has(out.terminal,
                  "All cofrix files are now regular plaintext files.\r\n"
                  "Their encrypted copies were permanently deleted.\r\n"
                  "cofrix is unmounted and automatic startup is disabled.\r\n"))
      << out.terminal;
  EXPECT_EQ(readFile(a), "alpha");
  EXPECT_EQ(readFile(b), "beta");
  // The emptied directories of the vault go, its files directory stays.
  EXPECT_TRUE(fs::is_empty(vault + "/files"));
  EXPECT_FALSE(supervisorRunning());
  EXPECT_FALSE(fs::exists(autostart));
  // rfind with position 0 can match only at the start, which makes this a test of the first line
  // of the status output.
  EXPECT_EQ(cofrix({"status"}).out.rfind("Service:     not installed\n", 0), 0u);

  // With nothing left to convert the question is still asked, and the run counts as a success.
  Outcome none = unprotect({}, "UNPROTECT");
  EXPECT_EQ(none.code, "0") << none.terminal;
  EXPECT_TRUE(has(none.terminal, "No protected files found\r\n")) << none.terminal;
}

// A directory deleted with the links in it (an old home, a removed project)
// while the service was stopped: made again, private, for the plaintext.
TEST_F(UnprotectEndToEnd, EveryFileAlsoWhereItsDirectoryIsGone) {
  mountOk();
  const std::string project = home + "/project", a = docs + "/a", f = project + "/deep/f";
  fs::create_directories(project + "/deep");
  protect(a, "alpha");
  protect(f, "from a deleted directory");
  // The service is stopped first so that removing the tree meets plain links. remove_all deletes a
  // link and not its target, so the encrypted copy stays in the vault.
  ASSERT_EQ(cofrix({"unmount"}).code, 0);
  fs::remove_all(project);

  Outcome out = unprotect({}, "UNPROTECT");
  EXPECT_EQ(out.code, "0") << out.terminal;
  EXPECT_TRUE(has(out.terminal, "Unprotected " + a + "\r\nUnprotected " + f + "\r\n"))
      << out.terminal;
  EXPECT_EQ(readFile(a), "alpha");
  EXPECT_EQ(readFile(f), "from a deleted directory");
  struct stat st;
  for (const std::string& d : {project, project + "/deep"}) {
    // lstat does not follow links, so a link to some directory would fail the check instead of
    // passing as one.
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    EXPECT_EQ(st.st_uid, ::geteuid()) << d;
  }
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The remade directories are private, but the file itself returns with the mode and time that
  // protect gave it.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_TRUE(fs::is_empty(vault + "/files"));
}

TEST_F(UnprotectEndToEnd, WhatTheUserChangedKeepsItsEncryptedData) {
  mountOk();
  const std::string foreign = docs + "/foreign", missing = docs + "/missing",
                    same = docs + "/same", different = docs + "/different", asDir = docs + "/dir";
  // Each file holds its own path in its contents, so bytes mixed up between files could not pass
  // as equal.
  for (const auto& f : {foreign, missing, same, different, asDir}) protect(f, "contents of " + f);
  ASSERT_EQ(cofrix({"unmount"}).code, 0);
  fs::remove(foreign);
  fs::create_symlink("/elsewhere", foreign);
  fs::remove(missing);
  fs::remove(same);
  // The same bytes as the stored ones: this counts as already converted, so its encrypted copy is
  // deleted below, while the other four files make the run exit with 1.
  writeFile(same, "contents of " + same);
  fs::remove(different);
  writeFile(different, "something else");
  fs::remove(asDir);
  fs::create_directory(asDir);

  Outcome out = unprotect({}, "UNPROTECT");
  EXPECT_EQ(out.code, "1") << out.terminal;
  // The order matters: the summary's list of names is built from this table and compared as one
  // text, so the entries must stand in the order the command prints them.
  const std::pair<std::string, std::string> failures[] = {
      {different, "pathname contains different plaintext; encrypted data was preserved"},
      {asDir, "inspect existing plaintext destination: " + asDir + " is not a regular file"},
      {foreign, "pathname is not the registered cofrix link; encrypted data was preserved"},
      {missing, "the registered protected link is missing; encrypted data was preserved"},
  };
  for (const auto& [p, message] : failures) {
    EXPECT_TRUE(has(out.terminal, "Could not unprotect " + p + ": " + message + "\r\n")) << out.terminal;
    EXPECT_TRUE(fs::exists(stored(p))) << p;
  }
  EXPECT_TRUE(has(out.terminal, "Unprotected " + same + "\r\n")) << out.terminal;
  EXPECT_FALSE(fs::exists(stored(same)));
  std::string named;
  for (const auto& [p, message] : failures) named += "  " + p + "\r\n";
  EXPECT_TRUE(has(out.terminal,
                  "cofrix: 4 protected file(s) could not be unprotected; their encrypted data was "
                  "preserved:\r\n" +
                      named +
                      "resolve the reported conflicts and run:\r\n  cofrix unprotect\r\n"
                      "or remount the remaining protected files with:\r\n  cofrix mount\r\n"))
      << out.terminal;
  // What the user put in place of the links is left alone as well, not just the encrypted data.
  EXPECT_EQ(readFile(different), "something else");
  EXPECT_EQ(fs::read_symlink(foreign), "/elsewhere");
}

TEST_F(UnprotectEndToEnd, ARefusedPassphraseChangesNothingAndTheServiceComesBack) {
  mountOk();
  const std::string a = docs + "/a";
  protect(a, "kept");
  // A wrong passphrase, an askpass that fails and a path that was never protected are tried in
  // turn; each must exit with 1 and report its own reason.
  writeFile(home + "/askpass", "#!/bin/sh\necho 'not the passphrase'\n");
  Outcome out = unprotect({a}, "UNPROTECT");
  EXPECT_EQ(out.code, "1");
  EXPECT_TRUE(has(out.terminal, "cofrix: authorize unprotect: incorrect passphrase\r\n"
                                "encrypted data was preserved\r\n"))
      << out.terminal;
  EXPECT_TRUE(fs::is_symlink(a));
  EXPECT_TRUE(fs::exists(stored(a)));
  EXPECT_TRUE(healthy());

  // An askpass that exits with 1 and prints nothing is reported as a cancellation, not as an
  // incorrect passphrase.
  writeFile(home + "/askpass", "#!/bin/sh\nexit 1\n");
  Outcome cancelled = unprotect({a}, "UNPROTECT");
  EXPECT_EQ(cancelled.code, "1");
  EXPECT_TRUE(has(cancelled.terminal, "cofrix: authorize unprotect: authorization cancelled\r\n"
                                      "encrypted data was preserved\r\n"))
      << cancelled.terminal;
  EXPECT_TRUE(fs::exists(stored(a)));
  EXPECT_TRUE(healthy());

  // The askpass still fails here, yet the reported reason is the unknown path, so that is found
  // without a passphrase being obtained.
  Outcome notProtected = unprotect({docs + "/never"}, "UNPROTECT");
  EXPECT_EQ(notProtected.code, "1");
  EXPECT_TRUE(has(notProtected.terminal, "Could not unprotect " + docs +
                                             "/never: file is not protected by cofrix\r\n"
                                             "cofrix: " + docs +
                                             "/never could not be unprotected; its encrypted data "
                                             "was preserved\r\n"))
      << notProtected.terminal;
}

TEST_F(UnprotectEndToEnd, TtyAsksOnTheTerminalEvenWhenTouchIDIsEnabled) {
  mountOk();
  const std::string a = docs + "/a";
  protect(a, "kept");
  ASSERT_EQ(cofrix({"unmount"}).code, 0);
  std::string config = readFile(settings);
  // The insertion below must not make a second entry of the same name. It goes right after the
  // first brace and ends in a comma, so it also relies on the settings already having another
  // member.
  ASSERT_EQ(config.find("touchId"), std::string::npos);
  config.insert(config.find('{') + 1, "\"touchId\": true,");
  writeFile(settings, config);

  // The configured prompter would be Touch ID, which this machine lacks.
  Outcome configured = unprotect({a}, "UNPROTECT");
  EXPECT_EQ(configured.code, "1");
  EXPECT_TRUE(has(configured.terminal, "cofrix: Touch ID is unavailable: this platform has no Touch ID"))
      << configured.terminal;
  EXPECT_TRUE(fs::is_symlink(a));

  // Driven by hand, since the helper answers only the confirmation and here the passphrase is
  // asked on the same terminal afterwards. The option overrides the configured Touch ID for this
  // run.
  auto terminal = testing::cofrixOnTerminal({"unprotect", "--prompt", "tty", a});
  testing::TerminalChild& child = *terminal;
  ASSERT_TRUE(child.waitForOutput("Type UNPROTECT to continue: ")) << child.output();
  child.type("UNPROTECT\n");
  ASSERT_TRUE(child.waitForOutput("Passphrase: ")) << child.output();
  child.type(std::string(kPassphrase) + "\n");
  EXPECT_EQ(child.result(std::chrono::seconds(120)).value_or("none"), "0") << child.output();
  EXPECT_FALSE(fs::is_symlink(a));
  EXPECT_EQ(readFile(a), "kept");
}

}  // namespace
}  // namespace cofrix
