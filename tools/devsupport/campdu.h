#pragma once
// The camera's side of the video-play exchange, which the client library only
// decodes: the status the camera sends, and the query frame (0x7FFA1A0A) that
// asks the client for a video-play command 1.
#include "commpdu.h"
#include "dedoruzavpdu.h"

#include <QVector>
#include <string>

class CCamVideoPlayStatusPdu : public CPduBase {
public:
    struct Item {
        unsigned int id;
        unsigned int value;
    };

    CCamVideoPlayStatusPdu() : CPduBase(PduType::VideoPlay) {}

    // command, item count, items (id, value), film name, film length.
    bool Encode(QDataStream& s) const override;
    unsigned int GetLength() const override;

    unsigned int command = CVideoPlayPdu::CommandSetItem;
    QVector<Item> items;
    std::string filmName;
    unsigned int filmLength = 0;
};

// A frame without fields: header and trailer only.
class CCamVideoPlayQueryPdu : public CPduBase {
public:
    CCamVideoPlayQueryPdu() : CPduBase(PduType::VideoPlayQuery) {}
};

// What the client sends: command 1 alone, or command 2 with its items.
class CCamVideoPlayCommandPdu : public CPduBase {
public:
    static constexpr quint32 MaxItems = 16;
    struct Item {
        unsigned int id;
        unsigned int value;
    };

    CCamVideoPlayCommandPdu() : CPduBase(PduType::VideoPlay) {}

    // False for an unknown command or an item count the frame cannot hold.
    bool Decode(QDataStream& s) override;

    unsigned int command = 0;
    QVector<Item> items;
};
