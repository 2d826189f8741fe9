/*
 * Maps the shared time accessors to the timespec-suffixed stat fields of macOS; on other platforms
 * the guard leaves this unit empty, avoiding duplicate definitions.
 */
#ifdef __APPLE__

#include "base/stat_time.h"

namespace cofrix {

timespec accessTime(const struct stat& st) { return st.st_atimespec; }
timespec modificationTime(const struct stat& st) { return st.st_mtimespec; }
timespec changeTime(const struct stat& st) { return st.st_ctimespec; }

void setStatTimes(struct stat& st, timespec t) { st.st_atimespec = st.st_mtimespec = st.st_ctimespec = t; }
void setChangeTime(struct stat& st, timespec t) { st.st_ctimespec = t; }

}  // namespace cofrix

#endif
