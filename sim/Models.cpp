#include "sim/Models.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace boxsim {

namespace {

using namespace std::string_literals;

ModelInfo NorModel(const std::string& name, const std::string& boxType, const std::string& banner,
                   std::uint32_t imageSize)
{
    ModelInfo m{name, boxType, banner, Family::ServiceLoader, imageSize, false, ElfKind::None, false};
    m.flashSize = 0x00800000;    // 8 MiB NOR
    m.firmwareSize = 0x007C0000; // below the two boot blocks
    m.bootBlocks = 2;
    m.ramSize = 0x00800000;
    m.progressMax = 100;
    return m;
}

ModelInfo HttpModel(const std::string& name, const std::string& banner, std::uint32_t imageSize, bool encrypted,
                    ElfKind elf, std::uint32_t firmwareSize)
{
    ModelInfo m{name, name, banner, Family::SecondStage, imageSize, encrypted, elf, true};
    m.firmwareSize = firmwareSize;
    return m;
}

std::vector<ModelInfo> MakeModels()
{
    std::vector<ModelInfo> models;
    models.push_back(NorModel("QX110", "QX110", "Sylvaran Q\0X110\r"s, 43040));
    models.push_back(NorModel("QX1400", "QX14xx", "Sylvaran Q\0X1400\r"s, 43040));
    models.push_back(NorModel("QX1420", "QX14xx", "Sylvaran Q\0X1420\r"s, 43040));
    models.push_back(NorModel("KALTRO 91", "KALTRO 91", "KALTRO\0 91\r"s, 43040));
    models.push_back(NorModel("QX210", "QX210", "Sylvaran Q\0X210\r"s, 65568));

    ModelInfo qx220{"QX220", "QX220", "Sylvaran Q\0X220\r"s, Family::ServiceLoader, 103128, false, ElfKind::PpcBig,
                    false};
    qx220.flashSize = 0x02000000; // NAND firmware area, no boot blocks in it
    qx220.firmwareSize = 0x02000000;
    qx220.eraseOnCopy = true;
    qx220.ramSize = 0x02000000;
    qx220.progressMax = 0x02000000;
    models.push_back(qx220);

    models.push_back(HttpModel("QX230", "Sylvaran Q\0X230\r"s, 369880, false, ElfKind::MipsLittle, 0x02000000));
    models.push_back(HttpModel("QX310", "Sylvaran Q\0X310\r"s, 381628, true, ElfKind::MipsLittle, 0x42000000));
    models.push_back(HttpModel("QX320", "Sylvaran Q\0X320\r"s, 429972, true, ElfKind::MipsLittle, 0x42000000));
    models.push_back(HttpModel("QX110+", "Sylvaran Q\0X110+\r"s, 301080, false, ElfKind::PpcBig, 0x02000000));
    models.push_back(HttpModel("QX150PVR", "Sylvaran Q\0X150PVR\r"s, 304352, false, ElfKind::PpcBig, 0x02000000));

    const std::pair<const char*, const char*> files[] = {
        {"QX110", "loader-a.bin"},  {"QX1400", "loader-a.bin"}, {"QX1420", "loader-a.bin"},
        {"KALTRO 91", "loader-a.bin"}, {"QX210", "loader-b.bin"}, {"QX220", "loader-c.elf"},
        {"QX230", "loader-d.elf"},  {"QX310", "loader-e.elf"},  {"QX320", "loader-f.elf"},
        {"QX110+", "loader-g.elf"}, {"QX150PVR", "loader-h.elf"},
    };
    for (ModelInfo& m : models)
        for (const auto& f : files)
            if (m.name == f.first)
                m.loaderFile = f.second;

    for (const char* name : {"QX110PVR", "QX160"}) {
        ModelInfo m{name, name, "Sylvaran Q\0X"s + (name + 2) + "\r", Family::NoLoader, 0, false, ElfKind::None,
                    false};
        models.push_back(m);
    }
    return models;
}

const std::vector<ModelInfo>& Models()
{
    static const std::vector<ModelInfo> models = MakeModels();
    return models;
}

std::string Key(const std::string& name)
{
    std::string key;
    for (char c : name) {
        if (c != ' ')
            key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return key;
}

} // namespace

const ModelInfo* FindModel(const std::string& name)
{
    const std::string key = Key(name);
    for (const ModelInfo& m : Models()) {
        if (Key(m.name) == key)
            return &m;
    }
    return nullptr;
}

std::vector<std::string> ModelNames()
{
    std::vector<std::string> names;
    for (const ModelInfo& m : Models())
        names.push_back(m.name);
    return names;
}

} // namespace boxsim
