#pragma once

// Qt WebEngine is loaded with its QML module, only when a page is first shown, so a run that
// shows none never pays for it. What it needs from the start is set here, before the
// application object exists.
void prepareWebEngine();
