// The views of an image's and a section's bytes.
#include "image_model/bytes_view.h"

#include "image_model/img_internal.h"

ELF_BYTES_VIEW IMG_BytesView(IMG img) {
    // A null start address gives the empty view, because the constructor zeroes the size when the
    // base is null.
    return ELF_BYTES_VIEW(static_cast<const UINT8*>(IMG_start_address(img)), IMG_size_mapped(img));
}

ELF_BYTES_VIEW SEC_BytesView(SEC sec) {
    const UINT8* data = SEC_data_i(sec);
    if (!data) return ELF_BYTES_VIEW();
    ELF_BYTES_VIEW image = IMG_BytesView(SEC_img(sec));
    // The section's data must lie inside the image's bytes; Sub also returns the empty view when
    // the section's size runs past the image's end.
    std::optional<UINT64> offset = image.OffsetOf(data);
    if (!offset) return ELF_BYTES_VIEW();
    return image.Sub(*offset, SEC_size_i(sec));
}
