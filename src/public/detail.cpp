/*
 * Clears the compliance and page-list caches, so the next reads reload their files.
 */
#include "public/detail.h"

namespace zb::pub::detail {

void reset_caches() {
  reset_compliance_cache();
  reset_page_lists();
}

}  // namespace zb::pub::detail
