/*
 * Maps the shared time accessors to the Linux stat fields, with nanoseconds kept; elsewhere the
 * guard empties this unit to avoid duplicate definitions.
 */
#ifdef __linux__

#include "base/stat_time.h"

namespace cofrix {

timespec accessTime(const struct stat& st) { return st.st_atim; }
timespec modificationTime(const struct stat& st) { return st.st_mtim; }
timespec changeTime(const struct stat& st) { return st.st_ctim; }

void setStatTimes(struct stat& st, timespec t) { st.st_atim = st.st_mtim = st.st_ctim = t; }
void setChangeTime(struct stat& st, timespec t) { st.st_ctim = t; }

}  // namespace cofrix

#endif
