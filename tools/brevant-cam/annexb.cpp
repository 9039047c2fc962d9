#include "annexb.h"

#include <QFile>

namespace annexb {

std::vector<Nal> SplitNals(const uint8_t* data, size_t size)
{
    std::vector<Nal> nals;
    size_t i = 0;
    auto findStart = [&](size_t from) -> size_t {
        for (size_t k = from; k + 2 < size; ++k) {
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1)
                return k;
        }
        return size;
    };
    i = findStart(0);
    while (i < size) {
        Nal nal;
        nal.begin = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
        nal.payload = i + 3;
        const size_t next = findStart(nal.payload);
        size_t end = next;
        while (end > nal.payload && data[end - 1] == 0)
            --end;
        nal.end = end;
        if (nal.payload < nal.end) {
            nal.type = data[nal.payload] & 0x1F;
            nals.push_back(nal);
        }
        i = next;
    }
    return nals;
}

bool HasNal(const std::vector<uint8_t>& au, uint8_t type)
{
    for (const Nal& n : SplitNals(au.data(), au.size())) {
        if (n.type == type)
            return true;
    }
    return false;
}

void InsertBeforeFirstVcl(std::vector<uint8_t>& au, const std::vector<uint8_t>& bytes)
{
    for (const Nal& n : SplitNals(au.data(), au.size())) {
        if (IsVcl(n.type)) {
            au.insert(au.begin() + std::ptrdiff_t(n.begin), bytes.begin(), bytes.end());
            return;
        }
    }
    au.insert(au.end(), bytes.begin(), bytes.end());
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
    m_units.clear();
    m_params.clear();
    m_next = 0;

    const std::vector<Nal> nals = SplitNals(m_data.data(), m_data.size());
    bool open = false, sawVcl = false;
    Unit unit{0, 0, false, false};
    auto finish = [&]() {
        if (open && sawVcl)
            m_units.push_back(unit);
        open = false;
        sawVcl = false;
    };
    for (const Nal& n : nals) {
        const bool vcl = IsVcl(n.type);
        bool starts = !open || n.type == NalAud;
        if (open && sawVcl) {
            if (n.type == NalSps || n.type == NalPps || n.type == NalSei || (n.type >= 14 && n.type <= 18))
                starts = true;
            // first_mb_in_slice 0 (a leading 1 bit) begins a new picture.
            else if (vcl && n.payload + 1 < n.end && (m_data[n.payload + 1] & 0x80))
                starts = true;
        }
        if (starts) {
            finish();
            unit = Unit{n.begin, n.end, false, false};
            open = true;
        }
        unit.end = n.end;
        if (vcl)
            sawVcl = true;
        if (n.type == NalIdr)
            unit.key = true;
        if (n.type == NalSps || n.type == NalPps)
            unit.hasParams = true;
    }
    finish();
    if (m_units.empty()) {
        error = QStringLiteral("'%1' holds no H.264 access units (an Annex B stream is needed)").arg(path);
        return false;
    }
    // Seed the parameter sets, so that even the first key frame has them.
    static const uint8_t sc[4] = {0, 0, 0, 1};
    for (const Nal& n : nals) {
        if (n.type == NalSps || n.type == NalPps) {
            m_params.insert(m_params.end(), sc, sc + 4);
            m_params.insert(m_params.end(), m_data.begin() + std::ptrdiff_t(n.payload),
                            m_data.begin() + std::ptrdiff_t(n.end));
            if (n.type == NalPps)
                break;
        }
    }
    if (m_params.empty()) {
        error = QStringLiteral("'%1' holds no parameter sets (SPS/PPS); no decoder could start on it").arg(path);
        return false;
    }
    return true;
}

void FileSource::Next(std::vector<uint8_t>& au, bool& isKey)
{
    const Unit& u = m_units[m_next];
    m_next = (m_next + 1) % m_units.size();
    au.assign(m_data.begin() + std::ptrdiff_t(u.begin), m_data.begin() + std::ptrdiff_t(u.end));
    isKey = u.key;
    if (u.hasParams) {
        // Remember the latest parameter sets for key frames that lack them.
        std::vector<uint8_t> params;
        for (const Nal& n : SplitNals(au.data(), au.size())) {
            if (n.type == NalSps || n.type == NalPps) {
                static const uint8_t sc[4] = {0, 0, 0, 1};
                params.insert(params.end(), sc, sc + 4);
                params.insert(params.end(), au.begin() + std::ptrdiff_t(n.payload),
                              au.begin() + std::ptrdiff_t(n.end));
            }
        }
        m_params = params;
    } else if (u.key && !m_params.empty()) {
        InsertBeforeFirstVcl(au, m_params);
    }
}

} // namespace annexb
