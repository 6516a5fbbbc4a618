import QtQuick
import QtWebEngine
import Varrowmede.WebView

// The web view the C++ wrapper drives: it reports each finished navigation and script result.
WebEngineView {
    id: view
    anchors.fill: parent ? parent : undefined
    backgroundColor: "transparent"

    // Decides certificate errors; without it every one is refused.
    property ExtraRootTrust trust: null

    signal navigationFinished(int status, url address, int errorDomain, int errorCode)
    signal scriptFinished(int token, var result)

    function loadAddress(address) { view.url = address }
    function runScript(script, token) {
        view.runJavaScript(script, function(result) { view.scriptFinished(token, result) })
    }

    // Handled, so the engine does not print the page's console lines: they can quote addresses
    // that carry the session's credentials.
    onJavaScriptConsoleMessage: (level, message, lineNumber, sourceId) => {}

    onCertificateError: (error) => {
        if (view.trust && view.trust.accepts(error))
            error.acceptCertificate()
        else
            error.rejectCertificate()
    }

    onLoadingChanged: (request) => {
        if (request.status !== WebEngineView.LoadStartedStatus)
            view.navigationFinished(request.status, request.url, request.errorDomain,
                                    request.errorCode)
    }
}
