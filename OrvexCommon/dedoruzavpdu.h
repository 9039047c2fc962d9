#pragma once
// Device PDUs of the command channel: control commands, image requests and
// chunks, annotation and pointer events, video play, and state synchronisation.
// Every Decode starts at the first body field: the channel has consumed the header.
#include "DeviceStateManager.h"
#include "commpdu.h"
#include "orvexcommon_export.h"

#include <QPoint>
#include <QString>
#include <string>
#include <vector>

namespace PduType {
constexpr unsigned int Event = 0x7FFA0327u;
constexpr unsigned int DocCCommand = 0x7FFA0334u;
constexpr unsigned int DocCImageCommand = 0x7FFA0335u;
constexpr unsigned int DocCImageTransfer = 0x7FFA0336u;
constexpr unsigned int ClientStateSync = 0x7FFA0337u;
constexpr unsigned int Point = 0x7FFA0338u;
constexpr unsigned int VideoPlay = 0x7FFA0385u;
// The camera asks for a video-play command 1; the frame has no class and its body is not read.
constexpr unsigned int VideoPlayQuery = 0x7FFA1A0Au;
} // namespace PduType

// Control command (zoom, focus, brightness, lamp, ...).
class ORVEXCOMMON_EXPORT CDocCCommandPdu : public CPduBase {
public:
    // Control codes; the parameter is 0 for every code the client sends.
    enum Command : unsigned int {
        BrightnessUp = 2,
        BrightnessDown = 3,
        ZoomIn = 4,
        ZoomOut = 5,
        StopMoving = 6, // stops the running zoom or focus movement
        FocusAuto = 8,
        FocusFar = 9,
        FocusNear = 10,
        Mirror = 2001,
        Freeze = 2002,
        Negative = 2004, // positive/negative toggle
        Lamp = 2005,
        EraseAll = 2020,
        PenColorRed = 2021,
        PenColorYellow = 2022,
        PenColorBlue = 2023,
        PenWidth5 = 2024,
        PenWidth10 = 2025,
        PenWidth15 = 2026,
        Pen = 2028,
        SwitchVideo = 2050,
        SwitchImage = 2051,
        Split = 2052,
        CaptureImage = 2053,
        OpenImages = 2054,
        TitleLock = 2105,
        PictureInPicture = 2106,
        Rotate = 2108,
    };

    explicit CDocCCommandPdu(unsigned int command = 0, unsigned int parameter = 0);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    unsigned int GetCommand() const { return m_command; }
    unsigned int GetParameter() const { return m_parameter; }

private:
    unsigned int m_command;
    unsigned int m_parameter;
};

// Image request: command 1 with a stored file name, or an empty name for the image shown.
class ORVEXCOMMON_EXPORT CDocCImageCommandPdu : public CPduBase {
public:
    enum Command : unsigned int {
        RequestImage = 1,
    };

    CDocCImageCommandPdu();
    CDocCImageCommandPdu(unsigned int command, const std::string& fileName);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    unsigned int GetCommand() const { return m_command; }
    std::string& GetFileName() { return m_fileName; }
    const std::string& GetFileName() const { return m_fileName; }

protected:
    CDocCImageCommandPdu(unsigned int type, unsigned int command, const std::string& fileName);

    unsigned int m_command;
    std::string m_fileName;
};

// One chunk of a JPEG image sent by the camera.
class ORVEXCOMMON_EXPORT CDocCImageTransferPdu : public CDocCImageCommandPdu {
public:
    static constexpr unsigned int MaxPartLength = 4096;

    // What the camera's command says the completed image is for.
    enum TransferCommand : unsigned int {
        HistoryImage = 0,      // add to the image history (command flag 0)
        ShowImage = 1,         // show in the camera view
        ShowSwitchImage = 2051, // show in the camera view
        SplitImage = 2052,     // ignored
        HistoryOpenImages = 2054, // add to the image history (command flag 0)
    };
    static bool IsShowCommand(unsigned int command) { return command == ShowImage || command == ShowSwitchImage; }
    static bool IsHistoryCommand(unsigned int command)
    {
        return command == HistoryImage || command == HistoryOpenImages;
    }

    CDocCImageTransferPdu();
    // Data longer than MaxPartLength is ignored: the chunk then carries no data.
    CDocCImageTransferPdu(unsigned int command, const std::string& fileName, unsigned int totalLength,
                          unsigned int partId, unsigned int partLength, unsigned int commandFlag, const char* data);

    bool Encode(QDataStream& s) const override;
    // Fails, without reading the data, for a part length above MaxPartLength.
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    unsigned int GetCommandFlag() const { return m_commandFlag; }
    unsigned int GetPartID() const { return m_partId; }
    unsigned int GetPartLength() const { return m_partLength; }
    unsigned int GetTotalLength() const { return m_totalLength; }
    const char* GetData() const { return m_data; }

private:
    unsigned int m_commandFlag = 0;
    unsigned int m_partId = 0;
    unsigned int m_partLength = 0;
    unsigned int m_totalLength = 0;
    char m_data[MaxPartLength];
};

// Annotation stroke or pointer event.
class ORVEXCOMMON_EXPORT CEventPdu : public CPduBase {
public:
    enum ActionType : unsigned int {
        ActionPress = 0,
        ActionRelease = 1,
        ActionMove = 2,
    };

    CEventPdu();
    CEventPdu(ActionType action, unsigned int count, const std::vector<int>& coordinates);

    // Both return true whatever the stream status.
    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    void SetAction(ActionType action) { m_action = action; }
    void AddPoint(int x, int y);
    // Point i, or (0, 0) when there is no such point.
    QPoint operator[](unsigned int i) const;

    ActionType GetAction() const { return m_action; }
    unsigned int GetCount() const { return m_count; }
    const std::vector<int>& GetCoordinates() const { return m_coordinates; }

protected:
    explicit CEventPdu(unsigned int type);

    ActionType m_action = ActionPress;
    unsigned int m_count = 0;
    std::vector<int> m_coordinates;
};

// Pointer event with the picture's rotation.
class ORVEXCOMMON_EXPORT CPointPdu : public CEventPdu {
public:
    CPointPdu();

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    void SetDegrees(int degrees) { m_degrees = degrees; }
    int GetDegrees() const { return m_degrees; }

private:
    int m_degrees = 0;
};

// Video playback on the camera: the client sends commands, the camera sends status.
class ORVEXCOMMON_EXPORT CVideoPlayPdu : public CPduBase {
public:
    enum Command : unsigned int {
        CommandQueryAnswer = 1, // answer to a VideoPlayQuery frame
        CommandSetItem = 2,
    };
    enum ItemId : unsigned int {
        ItemPlayOrPause = 1,
        ItemOver = 2,
        ItemPlayProgress = 3,
        ItemVolume = 4,
    };

    CVideoPlayPdu();
    explicit CVideoPlayPdu(unsigned int command);

    // Command 0 (or above 2) writes nothing and fails; 1 and 2 return true whatever the stream status.
    bool Encode(QDataStream& s) const override;
    // Reads a status and writes it into ST_VideoPlay of the process-wide model; returns true.
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    virtual bool EncodeCommand001(QDataStream& s) const;
    virtual bool DecodeCommand001(QDataStream& s);
    virtual unsigned int GetLengthCommand001() const;
    virtual bool EncodeCommand002(QDataStream& s) const;
    virtual bool DecodeCommand002(QDataStream& s);
    virtual unsigned int GetLengthCommand002() const;

    // property is PT_PlayOrPauze, PT_Over, PT_PlayProgress or PT_Volume.
    void SetPropertyValue(unsigned int property, unsigned int value);

    unsigned int GetCommand() const { return m_command; }
    const std::string& GetFilmName() const { return m_filmName; }
    unsigned int GetPlayProgress() const { return m_playProgress; }
    unsigned int GetFilmLength() const { return m_filmLength; }
    unsigned int GetItemId() const { return m_itemId; }
    unsigned int GetItemValue() const { return m_itemValue; }

private:
    unsigned int m_command = 0;
    std::string m_filmName;
    unsigned int m_playProgress = 0;
    unsigned int m_filmLength = 0;
    unsigned int m_itemId = 0;
    unsigned int m_itemValue = 0;
};

// State synchronisation, as the client sends (commands 2 to 4) and receives (1 to 4) it.
class ORVEXCOMMON_EXPORT CClientStateSyncPdu : public CPduBase {
public:
    enum Command : unsigned int {
        CommandChange = 1,       // camera: changes since the last stamp
        CommandNotify = 2,       // client: start notifying; camera: the answer
        CommandSnapshot = 3,     // client: ask for a snapshot; camera: the snapshot
        CommandSwitchState = 4,  // client: switch state; camera: an image file name
    };

    // The time stamp starts as the process-wide model's client stamp.
    explicit CClientStateSyncPdu(unsigned int command);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    virtual bool EncodeCommand001(QDataStream& s) const;
    virtual bool DecodeCommand001(QDataStream& s);
    virtual unsigned int GetLengthCommand001() const;
    virtual bool EncodeCommand002(QDataStream& s) const;
    virtual bool DecodeCommand002(QDataStream& s);
    virtual unsigned int GetLengthCommand002() const;
    virtual bool EncodeCommand003(QDataStream& s) const;
    virtual bool DecodeCommand003(QDataStream& s);
    virtual unsigned int GetLengthCommand003() const;
    virtual bool EncodeCommand004(QDataStream& s) const;
    virtual bool DecodeCommand004(QDataStream& s);
    virtual unsigned int GetLengthCommand004() const;

    unsigned int GetCommand() const { return m_command; }
    unsigned int GetTimeStamp() const { return m_timeStamp; }
    void SetTimeStamp(unsigned int stamp) { m_timeStamp = stamp; }
    unsigned int GetTargetState() const { return m_targetState; }
    void SetTargetState(unsigned int state) { m_targetState = state; }
    unsigned int GetCurrentState() const { return m_currentState; }
    unsigned int GetNotifyFlag() const { return m_notifyFlag; }
    const QString& GetFileName() const { return m_fileName; }
    // Received properties of state 0..11; any other number gives the object of ST_NONE.
    const DeviceStateBase& GetState(unsigned int state) const
    {
        return m_states[state < StateTypeCount ? state : 0];
    }

private:
    // One received item; an item whose state or property is out of range is not stored.
    bool storeItem(const char* decoder, unsigned int state, int property, int value);
    // Reads count items, (state, property, value) or, with state given, (property, value)
    // of that state, as far as the bytes back them; returns how many were out of range.
    unsigned int readItems(QDataStream& s, const char* decoder, quint32 count, const quint32* state);

    unsigned int m_command;
    unsigned int m_timeStamp;
    unsigned int m_targetState = 0;
    unsigned int m_currentState = 0;
    unsigned int m_notifyFlag = 0;
    QString m_fileName;
    DeviceStateBase m_states[StateTypeCount];
};
