#include "public/routes.h"

#include "core/page/page_settings.h"
#include "public/compliance.h"
#include "public/site_embed.h"
#include "util/log.h"

namespace zb::pub {

void RegisterPublicRoutes(http::Router&) {
  core::SetPageSettingsSource(
      {.site_embed = &GetSiteEmbed, .compliance = &CompliancePublicViewForTemplate, .footer_links = nullptr});
}

void LoadPublicSettings() {
  if (auto r = LoadSiteEmbedCache(); !r) util::logf("[boot] site embed cache: %v", r.error().message);
}

}  // namespace zb::pub
