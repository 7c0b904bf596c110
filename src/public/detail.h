#pragma once
// Inner pieces of the public-site feature, exposed for tests only.
namespace zb::pub::detail {

// Forget the settings held in memory, so the next read loads the files again (a test that
// changes the working directory or writes the files itself).
void reset_compliance_cache();
void reset_page_lists();
// Every cache of the feature at once.
void reset_caches();

}  // namespace zb::pub::detail
