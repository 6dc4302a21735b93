'use strict';
// Screen capture, long screenshots and screen recording for the "截屏录屏" page.
// Provides renderCapture; the shell calls it when the page is shown.
