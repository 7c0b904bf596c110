// The uploads' picture readers: the sizes read from PNG, JPEG, GIF, ICO and WebP headers, and the
// favicon upload's checks built on them.
#include "fuzz_check.h"
#include "public/favicon.h"
#include "public/image_size.h"

using namespace zb;

ZB_FUZZ_ENTRY {
  std::string_view b = fuzz::as_text(data, size);
  for (auto reader : {&pub::png_size, &pub::jpeg_size, &pub::gif_size, &pub::icoImageDimensions,
                      &pub::webpImageDimensions, &pub::webp_any_size}) {
    if (auto s = reader(b)) fuzz::check(s->width >= 0 && s->height >= 0, "a negative picture size");
  }
  (void)pub::IsFaviconBytes(b);
  (void)pub::LooksLikeSVG(b);
  fuzz::check(!pub::detectFaviconExt(b).empty(), "a favicon without its extension");
  if (auto s = pub::faviconImageDimensions(b))
    fuzz::check(s->width >= 0 && s->height >= 0, "a negative favicon size");
  if (pub::ValidateFaviconImage(b)) fuzz::check(pub::IsFaviconBytes(b), "a favicon accepted that is none");
  return 0;
}
