// The dashboard's entry: binds the page's controls to the modules and starts the refreshes.
import { batchDelete, batchStart, batchStop, deleteTask, startTask, stopTask } from './actions.js';
import {
  filterTasks, findTask, listenToCards, listIsLong, onCardsMoved, refilterTasks, renderedTaskIds, searchTasks, toggleSelectAll,
  updateTasks,
} from './cards.js';
import { bindChartDialog, closeTrafficChart, openTrafficChart, PROCESS_ID } from './chart_dialog.js';
import { $ } from './dom.js';
import {
  addTask, batchAdd, closeEditModal, editTask, saveTaskEdit, selectForwardMode, showBatchCount, switchAddMode,
  updateServerIP,
} from './forms.js';
import { startLiveUpdates, streamIsOpen } from './live.js';
import { logPushed, updateLogs } from './logs.js';
import { closeSettings, fetchServerIP, openSettings, updateWebPort } from './settings.js';
import { updateStats } from './stats.js';
import { copyNewToken, createToken } from './tokens.js';
import { chooseImportFile, closeImport, confirmImport, exportTasks, previewImportFile } from './transfer.js';
import { bindSearchBox } from './search_box.js';
import { setTrafficScope, startTrafficUpdates, updateTrafficSoon } from './traffic.js';

// The action is called without the click event: each one takes its own arguments or none.
function onClick(id, action) {
  $(id).addEventListener('click', () => action());
}

// For actions that send requests: the button stays disabled until the action is over, so that a
// second click cannot send the same batch, or the same add, again while the first is under way.
function onClickOnce(id, action) {
  const button = $(id);
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    button.disabled = true;
    try {
      await action();
    } finally {
      button.disabled = false;
    }
  });
}

function closeOnBackdrop(modalId, close) {
  $(modalId).addEventListener('click', (event) => {
    if (event.target === event.currentTarget) close();
  });
}

function bindControls() {
  onClick('settingsButton', openSettings);
  onClick('modeSwitchSingle', () => switchAddMode('single'));
  onClick('modeSwitchBatch', () => switchAddMode('batch'));
  for (const card of document.querySelectorAll('.forward-mode-card')) {
    card.addEventListener('click', () => selectForwardMode(card.dataset.mode));
  }
  onClickOnce('createTaskButton', addTask);
  onClickOnce('batchCreateButton', batchAdd);
  $('batchInput').addEventListener('input', () => showBatchCount());
  onClick('filterAll', () => filterTasks('all'));
  onClick('filterRunning', () => filterTasks('running'));
  onClick('filterStopped', () => filterTasks('stopped'));
  onClick('selectAllBtn', toggleSelectAll);
  bindSearchBox('taskSearch', searchTasks);
  onClickOnce('batchStartBtn', batchStart);
  onClickOnce('batchStopBtn', batchStop);
  onClickOnce('batchDeleteBtn', batchDelete);
  onClick('editSaveButton', saveTaskEdit);
  onClick('editCancelButton', closeEditModal);
  onClick('settingsSaveButton', updateWebPort);
  onClick('settingsCancelButton', closeSettings);
  onClick('tokenCreateButton', createToken);
  onClick('tokenCopyButton', copyNewToken);
  onClick('exportTasksButton', exportTasks);
  onClick('importTasksButton', chooseImportFile);
  $('importFileInput').addEventListener('change', () => previewImportFile());
  onClick('importConfirmButton', confirmImport);
  onClick('importCancelButton', closeImport);
  $('tokenName').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) createToken();
  });
  const openChart = (id) => openTrafficChart(id, findTask(id)?.name);
  listenToCards({ start: startTask, stop: stopTask, edit: editTask, delete: deleteTask, chart: openChart });
  onClick('statTodayCard', () => openTrafficChart(PROCESS_ID, '', '24h'));
  onClick('statMonthCard', () => openTrafficChart(PROCESS_ID, '', '31d'));
  bindChartDialog();
  closeOnBackdrop('editModal', closeEditModal);
  closeOnBackdrop('settingsModal', closeSettings);
  closeOnBackdrop('chartModal', closeTrafficChart);
  closeOnBackdrop('importModal', closeImport);
}

async function startDashboard() {
  bindControls();
  await fetchServerIP();
  updateTasks();
  updateLogs();
  updateStats();
  // A long list asks for the traffic of the cards in the page only, again when others come in.
  setTrafficScope(() => (listIsLong() ? renderedTaskIds() : null));
  onCardsMoved(updateTrafficSoon);
  startTrafficUpdates();
  updateServerIP();
  refilterTasks();
  startLiveUpdates({
    onTaskEvent() {
      updateTasks();
      updateStats();
    },
    onLog: logPushed,
  });
  setInterval(() => {
    updateTasks();
    updateStats();
  }, 1000);
  setInterval(() => {
    if (!streamIsOpen()) updateLogs();
  }, 2000);
}

startDashboard();
