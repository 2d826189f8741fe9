// A stat record's times under one name on every platform: the fields are
// st_mtim and its kin on Linux, st_mtimespec and its kin on macOS.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace cofrix {

timespec accessTime(const struct stat& st);
timespec modificationTime(const struct stat& st);
timespec changeTime(const struct stat& st);
// Sets all three to `t`.
void setStatTimes(struct stat& st, timespec t);
void setChangeTime(struct stat& st, timespec t);

}  // namespace cofrix
