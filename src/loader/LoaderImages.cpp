#include "LoaderImages.h"

// Defined in LoaderImages.S (generated), one array and one length each.
extern "C" {
#define ZT_IMAGE(name) \
    extern const std::uint8_t name[]; \
    extern const std::uint32_t name##_size;
ZT_IMAGE(zt_image_loader_a)
ZT_IMAGE(zt_image_loader_b)
ZT_IMAGE(zt_image_loader_c)
ZT_IMAGE(zt_image_loader_d)
ZT_IMAGE(zt_image_loader_e)
ZT_IMAGE(zt_image_loader_f)
ZT_IMAGE(zt_image_loader_g)
ZT_IMAGE(zt_image_loader_h)
ZT_IMAGE(zt_image_second_stage)
#undef ZT_IMAGE
}

namespace zt {

EmbeddedImage GetEmbeddedImage(LoaderImage image)
{
    switch (image) {
    case LoaderImage::A:
        return {zt_image_loader_a, zt_image_loader_a_size};
    case LoaderImage::B:
        return {zt_image_loader_b, zt_image_loader_b_size};
    case LoaderImage::C:
        return {zt_image_loader_c, zt_image_loader_c_size};
    case LoaderImage::D:
        return {zt_image_loader_d, zt_image_loader_d_size};
    case LoaderImage::E:
        return {zt_image_loader_e, zt_image_loader_e_size};
    case LoaderImage::F:
        return {zt_image_loader_f, zt_image_loader_f_size};
    case LoaderImage::G:
        return {zt_image_loader_g, zt_image_loader_g_size};
    case LoaderImage::H:
        return {zt_image_loader_h, zt_image_loader_h_size};
    case LoaderImage::SecondStage:
        return {zt_image_second_stage, zt_image_second_stage_size};
    }
    return {nullptr, 0};
}

} // namespace zt
