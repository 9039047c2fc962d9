#include "camclip.h"

#include <QFile>

namespace annexb {

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendUnit(std::vector<uint8_t>& out, const uint8_t* data, const Nal& n)
{
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), data + n.payload, data + n.end);
}

} // namespace

std::vector<uint8_t> ParameterSets(const std::vector<uint8_t>& au)
{
    std::vector<uint8_t> params;
    ForEachNal(au.data(), au.size(), [&](const Nal& n) {
        if (n.type == NalSps || n.type == NalPps)
            appendUnit(params, au.data(), n);
        return true;
    });
    return params;
}

bool FileSource::Load(const QString& path, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open '%1': %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() > MaxFileSize) {
        error = QStringLiteral("'%1' is larger than %2 MiB").arg(path).arg(MaxFileSize >> 20);
        return false;
    }
    const QByteArray bytes = file.readAll();
    m_data.assign(bytes.begin(), bytes.end());
    m_params.clear();
    m_next = 0;
    m_units = SplitAccessUnits(m_data.data(), m_data.size());
    if (m_units.empty()) {
        error = QStringLiteral("'%1' holds no H.264 access units (an Annex B stream is needed)").arg(path);
        return false;
    }
    // Seed the parameter sets, so that even the first key frame has them.
    ForEachNal(m_data.data(), m_data.size(), [&](const Nal& n) {
        if (n.type == NalSps || n.type == NalPps)
            appendUnit(m_params, m_data.data(), n);
        return n.type != NalPps;
    });
    if (m_params.empty()) {
        error = QStringLiteral("'%1' holds no parameter sets (SPS/PPS); no decoder could start on it").arg(path);
        return false;
    }
    return true;
}

void FileSource::Next(std::vector<uint8_t>& au, bool& isKey)
{
    const AccessUnit& u = m_units[m_next];
    m_next = (m_next + 1) % m_units.size();
    au.assign(m_data.begin() + std::ptrdiff_t(u.begin), m_data.begin() + std::ptrdiff_t(u.end));
    isKey = u.key;
    if (u.hasParams) {
        // Remember the latest parameter sets for key frames that lack them.
        m_params = annexb::ParameterSets(au);
    } else if (u.key && !m_params.empty()) {
        InsertBeforeFirstVcl(au, m_params);
    }
}

} // namespace annexb
