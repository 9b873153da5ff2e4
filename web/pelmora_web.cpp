// The page's view of the core: the window (embind), the models of its two
// dialogs and the fixed facts the page lays out (control ids, dialog templates,
// province names and box places).
//
// Some calls come while another one is suspended: the dialogs' steps while the
// worker waits in a dialog, the progress timer and the end of a version check
// while the worker or the check waits on the device or the network. An embind
// call made then would take over the suspended call's completion, so these are
// plain exports; those with a result hand it to the page as Module.pelmoraResult.
#include <emscripten.h>
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <string>
#include <vector>

#include "config/build_config.h"
#include "dialogs/province_dialog_model.h"
#include "dialogs/settings_dialog_model.h"
#include "package/province_names.h"
#include "session/update_host.h"
#include "web/web_window.h"

namespace pelmora {
using emscripten::val;

namespace {

std::unique_ptr<WebWindow> MakeWindow() { return std::make_unique<WebWindow>(DefaultBuildConfig()); }

uintptr_t Address(WebWindow& w) { return reinterpret_cast<uintptr_t>(&w); }

EM_JS(void, PageTakeResult, (emscripten::EM_VAL value), { Module.pelmoraResult = Emval.toValue(value); });

void Give(const val& value) { PageTakeResult(value.as_handle()); }

// The settings dialog as the page draws it; field names as `pelmora-cli
// settings show --json` has them (a hidden value is null).
val SettingsView(WebWindow& w) {
    const SettingsDialogModel& m = w.SettingsModel();
    const SettingsForm& f = m.Form();
    val view = val::object();
    view.set("title", m.Title());
    view.set("settingsKind", f.kind);
    view.set("perEntryList", f.perEntryList);
    val bands = val::array();
    for (std::size_t i = 0; i < f.bands.size(); ++i) {
        val band = val::object();
        band.set("index", static_cast<int>(i));
        band.set("label", f.bands[i].label);
        band.set("on", f.bands[i].checked);
        band.set("column", f.bands[i].column);
        bands.call<void>("push", band);
    }
    view.set("bands", bands);
    auto value = [&view](const char* key, bool visible, val v) { view.set(key, visible ? v : val::null()); };
    value("showFrequency", f.showFrequencyVisible, val(f.showFrequency));
    value("timeZone", m.ControlVisible(config_dialog::kTimeZoneEditId), val(m.TimeZone()));
    value("brightStart", m.ControlVisible(config_dialog::kBrightStartEditId), val(m.BrightStart()));
    value("brightEnd", m.ControlVisible(config_dialog::kBrightEndEditId), val(m.BrightEnd()));
    val labels = val::object();
    labels.set("timeZone", m.ControlText(config_dialog::kTimeZoneLabelId));
    labels.set("brightStart", m.ControlText(config_dialog::kBrightStartLabelId));
    labels.set("brightEnd", m.ControlText(config_dialog::kBrightEndLabelId));
    labels.set("showFrequency", m.ControlText(config_dialog::kShowFrequencyId));
    labels.set("ok", std::string(config_dialog::kOkText));
    labels.set("cancel", std::string(config_dialog::kCancelText));
    view.set("labels", labels);
    return view;
}

// OK of the settings dialog: '' closes it, else the message to show.
std::string SettingsPressOk(WebWindow& w, const std::string& timeZone, const std::string& brightStart,
                            const std::string& brightEnd, const std::string& bandFlags, bool showFrequency) {
    std::vector<bool> bands;
    for (char c : bandFlags) bands.push_back(c == '1');
    const SettingsOkResult result = w.PressSettingsOk({timeZone, brightStart, brightEnd}, bands, showFrequency);
    return result.close ? std::string() : result.message;
}

// A step of the province dialog for the page: action name and text.
val StepView(const ProvinceDialogStep& step) {
    static const char* const kActions[] = {"stay", "closeOk", "message", "askYesNo"};
    val v = val::object();
    v.set("action", std::string(kActions[step.action]));
    v.set("text", step.text);
    return v;
}

val ProvinceClick(WebWindow& w, int index, bool nowTicked) {
    if (index < 0) return StepView({});
    return StepView(w.ProvinceModel().ClickProvince(static_cast<std::size_t>(index), nowTicked));
}
void NationalClick(WebWindow& w, bool nowTicked) { w.ProvinceModel().ClickNational(nowTicked); }
val ProvincePressOk(WebWindow& w) { return StepView(w.ProvinceModel().PressOk()); }

// The dialog's state after a step: the ticks, the national box, the label.
val ProvinceState(WebWindow& w) {
    ProvinceDialogModel& m = w.ProvinceModel();
    val v = val::object();
    val ticks = val::array();
    for (std::size_t i = 0; i < kProvinceCount; ++i) ticks.call<void>("push", m.ProvinceTicked(i));
    v.set("ticked", ticks);
    v.set("national", m.NationalTicked());
    v.set("label", m.LabelText());
    const ProvinceSelection& s = m.Selection();
    std::string flags(1, s.mode == 1 ? '1' : '0');
    for (std::size_t i = 0; i < kProvinceCount; ++i) flags.push_back(s.selected[i] ? '1' : '0');
    v.set("selection", flags);
    return v;
}

// The province dialog's fixed layout, in dialog units of its template.
val ProvinceLayout() {
    namespace pd = province_dialog;
    val v = val::object();
    v.set("widthDu", pd::kWidthDu);
    v.set("heightDu", pd::kHeightDu);
    v.set("mapWidthPx", pd::kMapWidthPx);
    v.set("mapHeightPx", pd::kMapHeightPx);
    v.set("caption", std::string(pd::kCaption));
    v.set("ok", std::string(pd::kOkText));
    v.set("hint", std::string(pd::kHintText));
    v.set("national", std::string(pd::kNationalText));
    v.set("label", ProvinceDialogModel::CountLabelText(0));
    auto rect = [](const DialogRect& r) {
        val o = val::object();
        o.set("x", r.x);
        o.set("y", r.y);
        o.set("width", r.width);
        o.set("height", r.height);
        return o;
    };
    v.set("okRect", rect(pd::kOkRect));
    v.set("countLabelRect", rect(pd::kCountLabelRect));
    v.set("hintRect", rect(pd::kHintLabelRect));
    v.set("nationalRect", rect(pd::kNationalRect));
    val boxes = val::array();
    for (std::size_t i = 0; i < kProvinceCount; ++i) {
        val b = rect(pd::kProvinceBoxRects[i]);
        b.set("name", std::string(ProvinceNames()[i].utf8));
        boxes.call<void>("push", b);
    }
    v.set("boxes", boxes);
    return v;
}

val ControlIds() {
    val v = val::object();
    v.set("settings", kSettingsButtonId);
    v.set("update", kUpdateButtonId);
    v.set("open", kOpenButtonId);
    return v;
}

}  // namespace
}  // namespace pelmora

extern "C" {

EMSCRIPTEN_KEEPALIVE void pelmora_settings_press_ok(pelmora::WebWindow* w, const char* timeZone,
                                                    const char* brightStart, const char* brightEnd,
                                                    const char* bandFlags, int showFrequency) {
    pelmora::Give(emscripten::val(pelmora::SettingsPressOk(*w, timeZone, brightStart, brightEnd, bandFlags, showFrequency != 0)));
}
EMSCRIPTEN_KEEPALIVE void pelmora_province_click(pelmora::WebWindow* w, int index, int nowTicked) {
    pelmora::Give(pelmora::ProvinceClick(*w, index, nowTicked != 0));
}
EMSCRIPTEN_KEEPALIVE void pelmora_national_click(pelmora::WebWindow* w, int nowTicked) {
    pelmora::NationalClick(*w, nowTicked != 0);
}
EMSCRIPTEN_KEEPALIVE void pelmora_province_press_ok(pelmora::WebWindow* w) { pelmora::Give(pelmora::ProvincePressOk(*w)); }
EMSCRIPTEN_KEEPALIVE void pelmora_province_state(pelmora::WebWindow* w) { pelmora::Give(pelmora::ProvinceState(*w)); }
EMSCRIPTEN_KEEPALIVE void pelmora_progress_timer(pelmora::WebWindow* w) { w->OnProgressTimer(); }
EMSCRIPTEN_KEEPALIVE void pelmora_abort_version_check(pelmora::WebWindow* w) { w->AbortVersionCheck(); }

}  // extern "C"

EMSCRIPTEN_BINDINGS(pelmora) {
    using namespace emscripten;
    using pelmora::WebWindow;
    class_<WebWindow>("WebWindow")
        .constructor(&pelmora::MakeWindow)
        .function("setVersionEndpoint", &WebWindow::SetVersionEndpoint)
        .function("onInitDialog", &WebWindow::OnInitDialog)
        .function("onConnectTimer", &WebWindow::OnConnectTimer)
        .function("onDeviceArrival", &WebWindow::OnDeviceArrival)
        .function("onDeviceRemoval", &WebWindow::OnDeviceRemoval)
        .function("onUpdateButton", &WebWindow::OnUpdateButton)
        .function("onSettingsButton", &WebWindow::OnSettingsButton)
        .function("onFileChosen", &WebWindow::OnFileChosen)
        .function("title", &WebWindow::Title)
        .function("statusText", &WebWindow::StatusText)
        .function("isWorkerRunning", &WebWindow::IsWorkerRunning)
        .function("address", &pelmora::Address);
    function("settingsView", &pelmora::SettingsView);
    function("provinceLayout", &pelmora::ProvinceLayout);
    function("controlIds", &pelmora::ControlIds);
}
