#pragma once
// The camera's half of state synchronisation: encodes what a camera sends
// (commands 1 to 4) and decodes what a client sends (2 to 4). For the camera
// simulator, the tests and the fuzz targets; the client library has no use for it.
#include "dedoruzavpdu.h"

#include <QVector>
#include <string>

class CDeviceStateSyncPdu : public CPduBase {
public:
    struct Item {
        unsigned int state;
        int property;
        int value;
    };
    struct CurrentItem {
        int property;
        int value;
    };

    explicit CDeviceStateSyncPdu(unsigned int command = 0);

    bool Encode(QDataStream& s) const override;
    // Reads a client message (command, then its fields); false for commands other than 2 to 4.
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    unsigned int command = 0;
    unsigned int timeStamp = 0;
    unsigned int currentState = 0; // commands 1 and 3
    unsigned int notifyFlag = 0; // command 2 (camera answer); the word of command 4
    unsigned int targetState = 0; // command 4 from the client
    std::string fileName; // command 4 from the camera, UTF-8
    QVector<CurrentItem> currentItems; // command 1: the current state's changes
    QVector<Item> items; // command 1: other states; command 3: the snapshot
};
