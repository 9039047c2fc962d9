#pragma once
// A camera view that records what the client asks of it. OnShowVideo can be
// held (a decode step stuck inside the view) until the test lets it go.
#include "FrameBufferManager.h"
#include "icameraview.h"

#include <QStringList>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <mutex>

class FakeView : public ICameraView {
public:
    void ClearSources() override { calls << "ClearSources"; }
    void UpdateSource(const QString& key, const QString& name, const QString& address, int state) override
    {
        calls << QString("UpdateSource %1 %2 %3 %4").arg(key, name, address).arg(state);
    }
    void onSearchFinish() override { calls << "onSearchFinish"; }
    void ClearBackground() override { calls << "ClearBackground"; }
    void ClearAnnotation() override { calls << "ClearAnnotation"; }
    void OnShowImage(QImage& image, bool local) override
    {
        calls << QString("OnShowImage %1x%2 %3").arg(image.width()).arg(image.height()).arg(local);
    }
    void UpdateHisimage(const QString& fileName, const QImage& image, bool local) override
    {
        calls << QString("UpdateHisimage %1 %2x%3 %4").arg(fileName).arg(image.width()).arg(image.height()).arg(local);
    }
    void OnShowVideo(FrameBuffer* frame) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        inside = true;
        ++frames;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return !m_hold; });
        inside = false;
        FrameBufferManager::getInstance()->freeBuffer(frame);
    }
    QWidget* viewWidget() override { return &widget; }

    // Decode steps wait inside OnShowVideo until release().
    void hold()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = false;
        m_wake.notify_all();
    }
    void waitInside()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return inside; });
    }
    bool isInside()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return inside;
    }
    int frameCount()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return frames;
    }

    QStringList calls;
    QWidget widget;

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_hold = false;
    bool inside = false;
    int frames = 0;
};
