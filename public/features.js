'use strict';
// Overview, material library, live-event and lead pages.
// Provides renderOverview, renderLibrary, renderLive, renderLeads and the library
// helpers loadLibrary, getLibrary, openPicker and saveToLibrary.
