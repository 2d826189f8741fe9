// The adapters between libfuse's low-level requests and the file system.
//
// A request that may wait (for a path or namespace lock, for an open on its
// way, or for the user to answer a prompt) takes a Request token, which ends
// when the kernel interrupts it, and runs on the waiting pool unless it can
// be answered at once; every other request is answered directly on the
// libfuse thread that received it.
#include "fs/operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/unix_time.h"
#include "base/secret.h"
#include "base/stat_time.h"
#include "fs/request.h"

namespace cofrix::fs {
namespace {

using serving::Listing;

// The largest read or write the kernel sends in one request. Every request
// thread keeps a receive buffer this large in use once a write filled it,
// so larger pieces (fewer requests) cost resident memory.
constexpr unsigned kMaxTransfer = 512u << 10;

fuse_entry_param entryParam(const Entry& entry) {
  fuse_entry_param e{};
  e.ino = entry.ino;
  e.generation = 0;
  e.attr = entry.attr;
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  return e;
}

void replyEntry(ServerState& s, fuse_req_t req, const Result<Entry>& entry) {
  if (!entry) return replyError(req, entry.error());
  fuse_entry_param e = entryParam(*entry);
  // A reply the kernel did not take leaves it without that reference.
  if (fuse_reply_entry(req, &e) != 0) s.fs.forget(entry->ino, 1);
}

AttrChanges changesOf(const struct stat* attr, int toSet) {
  AttrChanges c;
  if (toSet & FUSE_SET_ATTR_MODE) c.mode = attr->st_mode & 07777;
  if (toSet & FUSE_SET_ATTR_UID) c.uid = attr->st_uid;
  if (toSet & FUSE_SET_ATTR_GID) c.gid = attr->st_gid;
  if (toSet & FUSE_SET_ATTR_SIZE) c.size = static_cast<uint64_t>(attr->st_size);
  if (toSet & FUSE_SET_ATTR_ATIME_NOW) c.atime = nowNanos();
  else if (toSet & FUSE_SET_ATTR_ATIME) c.atime = toNanos(accessTime(*attr));
  if (toSet & FUSE_SET_ATTR_MTIME_NOW) c.mtime = nowNanos();
  else if (toSet & FUSE_SET_ATTR_MTIME) c.mtime = toNanos(modificationTime(*attr));
  return c;
}
void opInit(void*, fuse_conn_info* conn) {
  // O_TRUNC reaches open, so a truncating open asks "truncate" once
  // instead of a size change followed by an open.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE);
  // Every read and write of a direct-I/O file is a request: larger pieces
  // mean fewer of them. libfuse caps this at its receive buffer.
  conn->max_write = kMaxTransfer;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ServerState& s = serverOf(req);
  replyEntry(s, req, s.fs.lookup(parent, name));
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  serverOf(req).fs.forget(ino, nlookup);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  ServerState& s = serverOf(req);
  for (size_t i = 0; i < count; ++i) s.fs.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  Result<struct stat> attr = fail(Error::fromErrno(EBADF));
  if (fi) {
    if (auto handle = s.fs.files().get(fi->fh)) attr = handle->getattr();
  } else {
    attr = s.fs.getattr(ino);
  }
  if (!attr) return replyError(req, attr.error());
  fuse_reply_attr(req, &*attr, 0);
}

void setattrOn(ServerState& s, fuse_req_t req, fuse_ino_t ino, const AttrChanges& changes,
               std::optional<uint64_t> fh) {
  Request r(s, req);
  std::shared_ptr<OpenFile> handle;
  if (fh && !(handle = s.fs.files().get(*fh))) return r.replyError(Error::fromErrno(EBADF));
  auto attr = s.fs.setattr(r.ctx(), ino, changes, handle);
  if (!attr) return r.replyError(attr.error());
  fuse_reply_attr(r.reply(), &*attr, 0);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* in, int toSet, fuse_file_info* fi) {
  const AttrChanges changes = changesOf(in, toSet);
  // Only a size change by path may wait (for authorization, or for an open
  // on its way); everything else is answered at once.
  if (fi) return setattrOn(serverOf(req), req, ino, changes, fi->fh);
  if (!changes.size) return setattrOn(serverOf(req), req, ino, changes, std::nullopt);
  offload(req, [req, ino, changes](ServerState& s) {
    setattrOn(s, req, ino, changes, std::nullopt);
  });
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  auto entries = s.fs.list(ino);
  if (!entries) return replyError(req, entries.error());
  auto listing = std::make_shared<Listing>();
  listing->entries = std::move(*entries);
  listing->self = ino;
  listing->parent = kRootInode;
  if (auto at = s.fs.inodes().locate(ino); at && !at->relative.empty()) {
    const std::string up = path::dir(at->relative);
    if (up != ".") listing->parent = stableInode(virtualPathOf(up));
  }
  fi->fh = s.dirs.add(std::move(listing));
  if (fuse_reply_open(req, fi) != 0) s.dirs.take(fi->fh);
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  auto listing = s.dirs.get(fi->fh);
  if (!listing) return (void)fuse_reply_err(req, EBADF);
  std::vector<char> buf(size);
  size_t used = 0;
  // Offsets 0 and 1 are "." and ".."; entry i sits at offset i + 2.
  const size_t total = listing->entries.size() + 2;
  for (size_t i = off < 0 ? 0 : static_cast<size_t>(off); i < total; ++i) {
    struct stat st {};
    std::string_view name;
    if (i < 2) {
      name = i == 0 ? "." : "..";
      st.st_ino = i == 0 ? listing->self : listing->parent;
      st.st_mode = S_IFDIR;
    } else {
      const DirEntry& e = listing->entries[i - 2];
      name = e.name;
      // A zero number would make the C library skip the entry.
      st.st_ino = e.ino;
      st.st_mode = e.isDir ? S_IFDIR : S_IFREG;
    }
    const std::string nameText(name);
    size_t need = fuse_add_direntry(req, buf.data() + used, size - used, nameText.c_str(), &st,
                                    static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  serverOf(req).dirs.take(fi->fh);
  fuse_reply_err(req, 0);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  offload(req, [req, parent, name = std::string(name), mode](ServerState& s) {
    Request r(s, req);
    auto entry = s.fs.mkdir(r.ctx(), parent, name, mode);
    if (!entry) return r.replyError(entry.error());
    replyEntry(s, r.reply(), entry);
  });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  offload(req, [req, parent, name = std::string(name)](ServerState& s) {
    Request r(s, req);
    r.replyResult(s.fs.unlink(r.ctx(), parent, name));
  });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  offload(req, [req, parent, name = std::string(name)](ServerState& s) {
    Request r(s, req);
    r.replyResult(s.fs.rmdir(r.ctx(), parent, name));
  });
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) {
  offload(req, [req, parent, name = std::string(name), newParent, newName = std::string(newName),
                flags](ServerState& s) {
    Request r(s, req);
    r.replyResult(s.fs.rename(r.ctx(), parent, name, newParent, newName, flags));
  });
}

void opNotSupported(fuse_req_t req) { fuse_reply_err(req, ENOTSUP); }
void opMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { opNotSupported(req); }
void opSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { opNotSupported(req); }
void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { opNotSupported(req); }
void opReadlink(fuse_req_t req, fuse_ino_t) { opNotSupported(req); }

// The kernel never learns of a handle whose open reply failed, so it will
// never release it either.
void replyOpen(ServerState& s, fuse_req_t req, fuse_file_info fi, Filesystem::Opened opened) {
  fi.direct_io = 1;
  fi.keep_cache = 0;
  // A reader stores nothing, so its close needs no flush; that also spares
  // the kernel's inode lock, which a truncate waiting for readers holds.
  fi.noflush = opened.writable ? 0 : 1;
  fi.fh = opened.id;
  if (fuse_reply_open(req, &fi) != 0) s.fs.abandonHandle(fi.fh);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  {
    // Most opens need neither to wait for a lock nor to ask: those are
    // answered here, the rest on the waiting pool.
    ServerState& here = serverOf(req);
    Request r(here, req);
    auto opened = here.fs.open(r.ctx(), ino, fi->flags, access::Wait::kNever);
    if (opened) return replyOpen(here, r.reply(), *fi, *opened);
    if (!opened.error().is(access::ErrWouldWait)) return r.replyError(opened.error());
  }
  offload(req, [req, ino, fi = *fi](ServerState& s) {
    Request r(s, req);
    auto opened = s.fs.open(r.ctx(), ino, fi.flags);
    if (!opened) return r.replyError(opened.error());
    replyOpen(s, r.reply(), fi, *opened);
  });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  offload(req, [req, parent, name = std::string(name), mode, fi = *fi](ServerState& s) mutable {
    Request r(s, req);
    auto created = s.fs.create(r.ctx(), parent, name, fi.flags, mode & 07777);
    if (!created) return r.replyError(created.error());
    auto& [entry, id] = *created;
    fi.direct_io = 1;
    fi.keep_cache = 0;
    fi.fh = id;
    fuse_entry_param e = entryParam(entry);
    if (fuse_reply_create(r.reply(), &e, &fi) != 0) {
      s.fs.forget(entry.ino, 1);
      s.fs.abandonHandle(fi.fh);
    }
  });
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  auto handle = s.fs.files().get(fi->fh);
  if (!handle) return (void)fuse_reply_err(req, EBADF);
  // Replied from inside, straight from the guarded buffer.
  auto r = handle->read(off, size, [&](std::span<const uint8_t> bytes) {
    fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  if (!r) replyError(req, r.error());
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
             fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  auto handle = s.fs.files().get(fi->fh);
  Result<size_t> written = fail(Error::fromErrno(EBADF));
  if (handle) {
    written = handle->write({reinterpret_cast<const uint8_t*>(buf), size}, off);
  }
  // The plaintext also sits in libfuse's receive buffer, which is ours to
  // clear once the handler is done with it.
  wipe(const_cast<char*>(buf), size);
  if (!written) return replyError(req, written.error());
  fuse_reply_write(req, *written);
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto handle = serverOf(req).fs.files().get(fi->fh);
  if (!handle) return (void)fuse_reply_err(req, EBADF);
  replyResult(req, handle->flush());
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  auto handle = serverOf(req).fs.files().get(fi->fh);
  if (!handle) return (void)fuse_reply_err(req, EBADF);
  replyResult(req, handle->fsync());
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  ServerState& s = serverOf(req);
  std::string path;
  Result<void> released = s.fs.releaseHandle(fi->fh, &path);
  // Nobody is left to tell: the kernel ignores what release returns.
  if (!released) s.report("store " + path + ": " + released.error().message());
  replyResult(req, released);
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int) {
  offload(req, [req, ino, name = std::string(name), value = std::string(value, size)](
                   ServerState& s) {
    Request r(s, req);
    r.replyResult(s.fs.setxattr(r.ctx(), ino, name, value));
  });
}

void opGetxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENODATA); }

void opListxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, 0);
  } else {
    fuse_reply_buf(req, nullptr, 0);
  }
}

void opRemovexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENODATA); }

void opStatfs(fuse_req_t req, fuse_ino_t) {
  auto st = serverOf(req).fs.statfs();
  if (!st) return replyError(req, st.error());
  fuse_reply_statfs(req, &*st);
}

fuse_lowlevel_ops makeOps() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = &Guarded<opLookup>::call;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = &Guarded<opGetattr>::call;
  ops.setattr = &Guarded<opSetattr>::call;
  ops.readlink = &Guarded<opReadlink>::call;
  ops.mknod = &Guarded<opMknod>::call;
  ops.mkdir = &Guarded<opMkdir>::call;
  ops.unlink = &Guarded<opUnlink>::call;
  ops.rmdir = &Guarded<opRmdir>::call;
  ops.symlink = &Guarded<opSymlink>::call;
  ops.rename = &Guarded<opRename>::call;
  ops.link = &Guarded<opLink>::call;
  ops.open = &Guarded<opOpen>::call;
  ops.read = &Guarded<opRead>::call;
  ops.write = &Guarded<opWrite>::call;
  ops.flush = &Guarded<opFlush>::call;
  ops.release = &Guarded<opRelease>::call;
  ops.fsync = &Guarded<opFsync>::call;
  ops.opendir = &Guarded<opOpendir>::call;
  ops.readdir = &Guarded<opReaddir>::call;
  ops.releasedir = &Guarded<opReleasedir>::call;
  ops.statfs = &Guarded<opStatfs>::call;
  ops.setxattr = &Guarded<opSetxattr>::call;
  ops.getxattr = &Guarded<opGetxattr>::call;
  ops.listxattr = &Guarded<opListxattr>::call;
  ops.removexattr = &Guarded<opRemovexattr>::call;
  ops.create = &Guarded<opCreate>::call;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& lowLevelOperations() {
  static const fuse_lowlevel_ops ops = makeOps();
  return ops;
}

}  // namespace cofrix::fs
