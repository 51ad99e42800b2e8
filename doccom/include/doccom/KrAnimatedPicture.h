// The animated picture of the document server's dialogs: attached to a static control that shows
// a still bitmap, it loads a GIF resource and, while it plays, stands in the control's place. It
// keeps the state of the animation only (nothing is drawn here); without a loadable GIF the
// control keeps its still bitmap.
#pragma once

#include <vector>

#include "platform/resources.h"
#include "platform/ui.h"

class KrAnimatedPicture {
public:
    KrAnimatedPicture() = default;
    // Gives the control its still picture back.
    ~KrAnimatedPicture();
    KrAnimatedPicture(const KrAnimatedPicture&) = delete;
    KrAnimatedPicture& operator=(const KrAnimatedPicture&) = delete;

    // The static control to play in; false for a window that does not exist.
    bool Attach(HWND control);
    // Loads the resource `name` of type `type` from `instance`; false when it is missing or is no
    // GIF (the signature and the screen descriptor are all that is looked at).
    bool Load(HINSTANCE instance, LPCWSTR name, LPCWSTR type);
    // Starts the animation: the control shows the loaded picture in place of its still one. False
    // without a control or a loaded picture.
    bool Draw();
    // Stops it and puts the still picture back.
    void Stop();

    bool IsPlaying() const { return playing_; }
    // The loaded resource (what the control shows while playing), or null.
    HANDLE Picture() const { return picture_; }

private:
    HWND control_ = nullptr;
    HANDLE picture_ = nullptr;
    HANDLE still_ = nullptr;
    bool playing_ = false;
};
