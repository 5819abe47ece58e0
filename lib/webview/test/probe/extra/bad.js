(window.ran ||= []).push('bad');
