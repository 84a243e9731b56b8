/*
 * Holds the setup screen's page and its style sheet as two text constants.
 * SetupFileInterface::Open copies one into a MemoryFile when the last part of a requested path is
 * "setup.rml" or "setup.rcss"; the page's link element asks for the sheet, so loading the page
 * brings in both. The view finds its elements by the ids written here and skips an id it does not
 * find, so a renamed id leaves its text or button dead without an error. The rows element starts
 * empty and gets its children, with the classes row, provided, mark and label, from
 * View::Impl::refresh().
 */
#include "setup_assets.h"

namespace setup_ui::assets {

// The view fills "title", "message", "browse", "hint" and "footer" from the caller's wording and "rows",
// "status" and "progress-fill" from the session; "Start" and "Choose different files" always keep the
// labels written here, though the view greys the one and hides the other by the session's state.
const std::string_view kDocumentRml = R"(<rml>
<head>
<title>Setup</title>
<link type="text/rcss" href="setup.rcss"/>
</head>
<body>
<div id="screen">
  <h1 id="title">Setup</h1>
  <p id="message">Choose your files to continue.</p>
  <div id="panel">
    <div id="rows"></div>
    <div id="chooser">
      <button id="browse">Choose files</button>
      <p id="hint">or one archive</p>
    </div>
    <div id="progress"><div id="progress-fill"></div></div>
    <p id="status"></p>
    <div id="actions">
      <button id="start">Start</button>
      <button id="again">Choose different files</button>
    </div>
  </div>
  <p id="footer"></p>
</div>
</body>
</rml>
)";

// The classes provided, disabled, rejected, accepted and running are switched by
// View::Impl::refresh(), and the family name "setup" is the one loadFont() registers, so a change
// here needs the same change there. A later rule overrides an earlier one of equal weight, so the
// order of the media blocks matters: at 600dp by 400dp all three apply, and h1 goes from 34dp to
// 28dp, 26dp and at last 22dp. Hiding by visibility keeps an element's space, which is why the
// lowest screens also give #progress no height until it is running.
const std::string_view kDocumentRcss = R"(
div, p, h1 { display: block; }

body {
  font-family: setup;
  font-size: 19dp;
  color: #e8ecf4;
  background-color: #0b0e14;
}

#screen {
  max-width: 640dp;
  margin: 0dp auto;
  padding: 40dp 24dp 24dp 24dp;
}

h1 {
  font-size: 34dp;
  font-weight: bold;
  margin-bottom: 10dp;
}

#message {
  color: #c3c9d6;
  margin-bottom: 22dp;
}

#panel {
  background-color: #121723;
  border: 1dp #232b3e;
  padding: 20dp 22dp;
}

.row {
  display: flex;
  align-items: center;
  margin-bottom: 12dp;
}

.mark {
  display: inline-block;
  width: 30dp;
  height: 30dp;
  box-sizing: border-box;
  background-color: #1b2233;
  border: 2dp #3a4560;
  margin-right: 14dp;
}

.label {
  color: #8b93a7;
  font-size: 20dp;
}

.row.provided .mark {
  background-color: #4fc98a;
  border-color: #4fc98a;
}

.row.provided .label {
  color: #e8ecf4;
}

#chooser {
  margin-top: 18dp;
}

button {
  display: inline-block;
  padding: 10dp 22dp;
  cursor: pointer;
}

#browse, #again {
  background-color: #1b2233;
  border: 1dp #3a4560;
  color: #e8ecf4;
}

#browse { font-size: 20dp; }
#again { font-size: 18dp; }

#browse:hover, #again:hover {
  background-color: #273049;
}

#hint {
  color: #8b93a7;
  font-size: 16dp;
  margin-top: 8dp;
}

#progress {
  height: 10dp;
  margin-top: 18dp;
  background-color: #232b3e;
  visibility: hidden;
}

#progress-fill {
  height: 10dp;
  width: 0%;
  background-color: #5aa2ff;
}

/* A verdict names the file: one long name must still stay in the panel. */
#status {
  color: #8b93a7;
  margin-top: 14dp;
  overflow-wrap: break-word;
}

#status.rejected { color: #ff6b6b; }
#status.accepted { color: #4fc98a; }

#actions {
  display: flex;
  align-items: center;
  margin-top: 18dp;
}

#start {
  background-color: #5aa2ff;
  border: 1dp #5aa2ff;
  color: #0b0e14;
  font-size: 20dp;
  margin-right: 12dp;
}

#start:hover {
  background-color: #7ab5ff;
}

#start.disabled, #start.disabled:hover {
  background-color: #2a3348;
  border-color: #2a3348;
  color: #66708a;
}

#footer {
  color: #66708a;
  font-size: 15dp;
  margin-top: 20dp;
}

@media (max-height: 560dp) {
  #screen { padding: 20dp 20dp 14dp 20dp; }
  h1 { font-size: 28dp; margin-bottom: 6dp; }
  #message { margin-bottom: 14dp; }
  #panel { padding: 14dp 18dp; }
  .row { margin-bottom: 8dp; }
  #chooser { margin-top: 10dp; }
  #progress { margin-top: 12dp; }
  #actions { margin-top: 12dp; }
  #footer { margin-top: 12dp; }
}

@media (max-width: 640dp) {
  body { font-size: 17dp; }
  #screen { padding: 18dp 12dp 12dp 12dp; }
  h1 { font-size: 26dp; }
  #panel { padding: 12dp 12dp; }
  .label { font-size: 18dp; }
  button { padding: 8dp 14dp; }
  #browse, #start { font-size: 18dp; }
  #again { font-size: 16dp; }
}

@media (max-height: 440dp) {
  #screen { padding: 10dp 12dp 8dp 12dp; }
  h1 { font-size: 22dp; margin-bottom: 4dp; }
  #message { font-size: 16dp; margin-bottom: 8dp; }
  #panel { padding: 8dp 12dp; }
  .row { margin-bottom: 4dp; }
  .mark { width: 22dp; height: 22dp; margin-right: 10dp; }
  .label { font-size: 16dp; }
  button { padding: 6dp 12dp; }
  #hint { font-size: 14dp; margin-top: 4dp; }
  #chooser { margin-top: 6dp; }
  #progress { height: 0dp; margin-top: 0dp; }
  #progress.running { height: 8dp; margin-top: 8dp; }
  #progress-fill { height: 8dp; }
  #status { margin-top: 6dp; }
  #actions { margin-top: 8dp; }
  #footer { font-size: 13dp; margin-top: 6dp; }
}
)";

} // namespace setup_ui::assets
