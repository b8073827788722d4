#include "net/DottedQuad.h"

#include "common/Exceptions.h"

namespace zt {

bool ParseDottedQuad(const QString& text, std::uint32_t& value)
{
    std::uint32_t result = 0;
    int start = 0;
    for (int part = 0; part < 4; ++part) {
        int end = text.size();
        if (part < 3) {
            end = text.indexOf(u'.', start);
            if (end < 0)
                return false;
        }
        int number = 0;
        try {
            number = StrToInt(text.mid(start, end - start));
        } catch (const EConvertError&) {
            return false;
        }
        result = (result << 8) | (static_cast<std::uint32_t>(number) & 0xFFu);
        start = end + 1;
    }
    value = result;
    return true;
}

} // namespace zt
