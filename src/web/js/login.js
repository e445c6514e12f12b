import { showAlert, showAlertsIn } from './alert.js';

const REDIRECT_DELAY_MS = 1000;

const passwordInput = document.getElementById('password');
const forgotModal = document.getElementById('forgotModal');

function showFirstUseMode() {
  document.getElementById('loginSubtitle').textContent = '首次使用，请设置密码';
  passwordInput.placeholder = '请设置一个新密码';
  showAlert('欢迎使用！请设置管理员密码', 'info');
}

async function checkPassword() {
  try {
    const response = await fetch('/api/auth/check');
    const result = await response.json();
    if (result && result.success === true && result.data && result.data.hasPassword === false) {
      showFirstUseMode();
    }
  } catch (e) {
    // Without an answer the page simply stays a normal login form.
  }
}

async function login() {
  // Blanks are a valid password; only an empty field is refused here.
  const password = passwordInput.value;
  if (password === '') {
    showAlert('请输入密码', 'error');
    return;
  }

  let result;
  try {
    const response = await fetch('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: password }),
    });
    result = await response.json();
  } catch (e) {
    showAlert('请求失败', 'error');
    return;
  }

  if (result !== null && typeof result === 'object' && result.success === true) {
    showAlert('登录成功，正在跳转...', 'success');
    setTimeout(() => { window.location.href = '/'; }, REDIRECT_DELAY_MS);
    return;
  }
  const message = result !== null && typeof result === 'object' ? result.message : undefined;
  if (typeof message === 'string') {
    showAlert(message, 'error');
  } else {
    // A JSON answer without the envelope's message is as useless as no answer.
    showAlert('请求失败', 'error');
  }
}

function openForgotModal() {
  forgotModal.classList.add('show');
}

function closeForgotModal() {
  forgotModal.classList.remove('show');
  passwordInput.focus();
}

showAlertsIn(document.getElementById('alert'));

document.getElementById('loginButton').addEventListener('click', login);

passwordInput.addEventListener('keydown', (event) => {
  // An Enter that confirms an input-method composition is not a submit.
  if (event.key === 'Enter' && !event.isComposing) {
    event.preventDefault();
    login();
  }
});

document.getElementById('forgotLink').addEventListener('click', openForgotModal);
document.getElementById('forgotClose').addEventListener('click', closeForgotModal);

// A press that starts inside the box and is released over the dark area (selecting the
// step text) must not close the help, so both ends of the click have to be outside.
let pressStartedOnOverlay = false;
forgotModal.addEventListener('pointerdown', (event) => {
  pressStartedOnOverlay = event.target === forgotModal;
});
forgotModal.addEventListener('click', (event) => {
  if (event.target === forgotModal && pressStartedOnOverlay) {
    closeForgotModal();
  }
  pressStartedOnOverlay = false;
});

passwordInput.focus();
checkPassword();
